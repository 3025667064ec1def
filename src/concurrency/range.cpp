/*
 * Builds the error's text in place, each piece written where the last one ended, so call order is
 * word order.
 */
#include "concurrency/range.hpp"

#include <charconv>
#include <cstring>

namespace railroad::concurrency {

range_error_t::range_error_t() noexcept : text_("range error") {}

range_error_t::range_error_t(const char* quantity, std::int64_t value, std::int64_t first,
                             std::int64_t last) noexcept
    : text_() {
  char* out = text_;
  char* const end = text_ + sizeof text_ - 1;  // room for the terminator
  const auto put = [&](const char* s) {
    // Stops at `end`, so an overlong text is cut short.
    for (; *s != '\0' && out < end; ++s) *out++ = *s;
  };
  const auto put_number = [&](std::int64_t v) {
    // to_chars writes no terminator; its returned pointer is where the next piece starts.
    out = std::to_chars(out, end, v).ptr;  // an int64 always fits the space left
  };
  put(quantity);
  put(" ");
  put_number(value);
  put(" out of range ");
  put_number(first);
  put(" .. ");
  put_number(last);
  *out = '\0';
}

}  // namespace railroad::concurrency
