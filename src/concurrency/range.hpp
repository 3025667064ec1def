// range_error_t, the system's one error, and ranged_t, an integer that carries
// its range: making or stepping one outside its range throws range_error_t.
//
// A range_error_t holds its text in place: making or copying one allocates
// nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <exception>

namespace railroad::concurrency {

class range_error_t : public std::exception {
 public:
  range_error_t() noexcept;
  // Text: "<quantity> <value> out of range <first> .. <last>".
  range_error_t(const char* quantity, std::int64_t value, std::int64_t first,
                std::int64_t last) noexcept;
  [[nodiscard]] const char* what() const noexcept override { return text_; }

 private:
  char text_[112];
};

// Tag requirements: `rep` (the integer held), `first`, `last` and `name`.
template <class Tag>
class ranged_t {
 public:
  using rep = typename Tag::rep;
  static constexpr std::int64_t first = Tag::first;
  static constexpr std::int64_t last = Tag::last;
  static_assert(first <= last);

  // Throws range_error_t when v lies outside first .. last.
  constexpr explicit ranged_t(std::int64_t v) : value_(checked(v)) {}

  [[nodiscard]] constexpr rep value() const noexcept { return value_; }

  [[nodiscard]] friend constexpr ranged_t operator+(ranged_t a, std::int64_t b) {
    return ranged_t(std::int64_t{a.value_} + b);
  }
  [[nodiscard]] friend constexpr ranged_t operator-(ranged_t a, std::int64_t b) {
    return ranged_t(std::int64_t{a.value_} - b);
  }
  constexpr ranged_t& operator++() { return *this = *this + 1; }
  constexpr ranged_t& operator--() { return *this = *this - 1; }

  friend constexpr auto operator<=>(ranged_t, ranged_t) noexcept = default;

 private:
  static constexpr rep checked(std::int64_t v) {
    if (v < first || v > last) throw range_error_t(Tag::name, v, first, last);
    return static_cast<rep>(v);
  }
  rep value_;
};

}  // namespace railroad::concurrency
