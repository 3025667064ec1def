/*
 * Copies a word between two marks byte by byte; the cut counts bytes of the input, so escapes can
 * make the result longer than quoted_length.
 */
#include "tool/quote.hpp"

#include <array>
#include <cstdio>

namespace railroad::tool {

std::string quoted(std::string_view text, char mark) {
  std::string out(1, mark);
  for (std::size_t i = 0; i < text.size() && i < quoted_length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == static_cast<unsigned char>(mark) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // An escape such as \x1b takes four characters, and snprintf's closing NUL the fifth.
      std::array<char, 5> hex{};
      std::snprintf(hex.data(), hex.size(), "\\x%02x", c);
      out += hex.data();
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > quoted_length) out += "...";
  out += mark;
  return out;
}

}  // namespace railroad::tool
