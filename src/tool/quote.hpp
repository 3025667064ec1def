// quoted(): a word of the input or of the command line as a message shows it.
// A message names the word at fault, and the word may be anything a user or a
// file gave (terminal escapes, NUL bytes, a gigabyte without a line feed), so
// every message shows it escaped and cut short, never raw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace railroad::tool {

// The most characters of a word a message shows.
inline constexpr std::size_t quoted_length = 64;

// `text` between two `mark`s: control bytes and bytes from 0x7f up as \xNN,
// the mark and the backslash after a backslash, cut after quoted_length
// characters of `text` with "..." after it.
[[nodiscard]] std::string quoted(std::string_view text, char mark = '"');

}  // namespace railroad::tool
