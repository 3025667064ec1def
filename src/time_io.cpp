#include "time_io.hpp"

#include <cassert>
#include <exception>
#include <limits>

#include "concurrency/platform.hpp"
#include "output/text_output.hpp"
#include "railroad.hpp"

namespace railroad {

namespace time_io {

std::int32_t default_width = 6;
std::int32_t default_base = 10;

void put(seconds_t value, std::int32_t width, std::int32_t base) noexcept {
  assert(base >= 2 && base <= 16);
  static constexpr char digit_chars[] = "0123456789abcdef";
  char digits[32];  // a seconds_t has at most 17 digits, in base 2
  int n = 0;
  auto rest = static_cast<std::uint32_t>(value.value());
  const auto b = static_cast<std::uint32_t>(base);
  if (b == 10) {
    // The usual base, with a divisor the compiler knows (no division).
    do {
      digits[n++] = digit_chars[rest % 10];
      rest /= 10;
    } while (rest != 0);
  } else {
    do {
      digits[n++] = digit_chars[rest % b];
      rest /= b;
    } while (rest != 0);
  }
  for (std::int32_t pad = width - n; pad > 0; --pad) output::write_text(" ");
  char field[32];
  for (int i = 0; i < n; ++i) field[i] = digits[n - 1 - i];
  output::write_text(std::string_view(field, static_cast<std::size_t>(n)));
}

}  // namespace time_io

void put_seconds(seconds_t value) noexcept {
  time_io::put(value, time_io::default_width, time_io::default_base);
}

seconds_t elapsed_seconds(concurrency::time_span_t span) {
  constexpr std::int64_t second = 1'000'000'000;
  const std::int64_t n = span.nanoseconds();
  std::int64_t q = n / second;
  const std::int64_t r = n % second;  // carries the sign of n
  if (2 * (r < 0 ? -r : r) >= second) q += n > 0 ? 1 : -1;
  if (q < std::numeric_limits<std::int32_t>::min() ||
      q > std::numeric_limits<std::int32_t>::max()) {
    throw range_error_t(seconds_tag::name, q, seconds_tag::first, seconds_tag::last);
  }
  return seconds_t(q);
}

void write_stamp() {
  // A line whose stamp fails is never ended: drop what it has so far, so it
  // cannot open the thread's next line.
  try {
    // Only the whole seconds of it are used: a read through the grid.
    const time_point_t now = stamp_grid.now();
    output::write_text(" ");
    put_seconds(elapsed_seconds(now - start_time));
  } catch (...) {
    output::discard_line();
    throw;
  }
}

}  // namespace railroad
