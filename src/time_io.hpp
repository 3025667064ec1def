// The elapsed-time stamp that opens every status line and traveler line: one
// space, then the whole seconds since start_time right-aligned in 6 columns.
// Also time_io, decimal text output of seconds_t values.
#pragma once

#include <cstdint>

#include "concurrency/range.hpp"
#include "concurrency/time.hpp"

namespace railroad {

struct seconds_tag {
  using rep = std::int32_t;
  static constexpr std::int64_t first = 0;
  static constexpr std::int64_t last = 86'400;
  static constexpr const char* name = "elapsed seconds";
};
// Elapsed whole seconds shown in a line: the first day of a run.
using seconds_t = concurrency::ranged_t<seconds_tag>;

namespace time_io {

// Width of the field and base of the digits; nothing in the system changes them.
extern std::int32_t default_width;
extern std::int32_t default_base;

// Writes `value` in `base` (2 to 16; the system passes 10), right-aligned in a
// field of `width`, spaces on the left; a value wider than `width` is written
// whole. No sign, prefix or end of line. Part of the calling thread's line.
void put(seconds_t value, std::int32_t width, std::int32_t base) noexcept;

}  // namespace time_io

// put with default_width and default_base, both read at each call.
void put_seconds(seconds_t value) noexcept;

// `span` in whole seconds, rounded to the nearest, halves away from zero.
// Throws range_error_t when that lies outside 0 .. 86 400.
[[nodiscard]] seconds_t elapsed_seconds(concurrency::time_span_t span);

// Writes the stamp as the start of the calling thread's line: reads the clock,
// writes the space, then converts and writes the seconds. Throws
// range_error_t from a day's length on (86 400.5 s); the line then never
// reaches the output.
void write_stamp();

}  // namespace railroad
