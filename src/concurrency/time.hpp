// Time values of the monotonic clock, counted in nanoseconds: time_point_t, an
// absolute time, and time_span_t, the distance between two of them. Both are
// trivially copyable, so a time_point_t can live in a lock-free std::atomic.
#pragma once

#include <compare>
#include <cstdint>

namespace railroad::concurrency {

class time_span_t {
 public:
  constexpr time_span_t() noexcept = default;
  [[nodiscard]] static constexpr time_span_t from_nanoseconds(std::int64_t ns) noexcept {
    return time_span_t(ns);
  }
  [[nodiscard]] constexpr std::int64_t nanoseconds() const noexcept { return ns_; }

  friend constexpr time_span_t operator+(time_span_t a, time_span_t b) noexcept {
    return time_span_t(a.ns_ + b.ns_);
  }
  friend constexpr time_span_t operator-(time_span_t a, time_span_t b) noexcept {
    return time_span_t(a.ns_ - b.ns_);
  }
  friend constexpr auto operator<=>(time_span_t, time_span_t) noexcept = default;

 private:
  constexpr explicit time_span_t(std::int64_t ns) noexcept : ns_(ns) {}
  std::int64_t ns_ = 0;
};

// A span of whole milliseconds, the only way the system itself makes spans.
[[nodiscard]] constexpr time_span_t milliseconds(std::int64_t ms) noexcept {
  return time_span_t::from_nanoseconds(ms * 1'000'000);
}

class time_point_t {
 public:
  constexpr time_point_t() noexcept = default;
  [[nodiscard]] static constexpr time_point_t from_nanoseconds(std::int64_t ns) noexcept {
    return time_point_t(ns);
  }
  // Nanoseconds since the clock's own origin.
  [[nodiscard]] constexpr std::int64_t nanoseconds() const noexcept { return ns_; }

  friend constexpr time_point_t operator+(time_point_t t, time_span_t s) noexcept {
    return time_point_t(t.ns_ + s.nanoseconds());
  }
  friend constexpr time_span_t operator-(time_point_t a, time_point_t b) noexcept {
    return time_span_t::from_nanoseconds(a.ns_ - b.ns_);
  }
  friend constexpr auto operator<=>(time_point_t, time_point_t) noexcept = default;

 private:
  constexpr explicit time_point_t(std::int64_t ns) noexcept : ns_(ns) {}
  std::int64_t ns_ = 0;
};

}  // namespace railroad::concurrency
