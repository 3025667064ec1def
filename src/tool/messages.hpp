// How a tool speaks: its help and version on standard output, and one line
// on standard error, "program: message", when it refuses or fails. Every tool
// and the kit's own programs write their messages through these.
#pragma once

#include <string_view>

namespace railroad::tool {

// Writes `text` to standard output and flushes it: exit_status::success, or
// exit_status::failure with a line on standard error when standard output
// does not take it.
[[nodiscard]] int print(std::string_view program, std::string_view text) noexcept;

// "program: message" and a line feed on standard error, in one write, without
// allocating (a longer message is cut); safe from any thread at any point.
void say(std::string_view program, std::string_view message) noexcept;

// say(), then `usage` (the tool's usage line, with its line feed) as the next
// line; returns exit_status::usage, for `return refuse(...)`.
[[nodiscard]] int refuse(std::string_view program, std::string_view message,
                         std::string_view usage) noexcept;

// say(), then ends the process at once with `status` (no exit handlers, no
// flush of stdio buffers: the caller's own output is written by write(2)).
[[noreturn]] void die(std::string_view program, std::string_view message, int status) noexcept;

}  // namespace railroad::tool
