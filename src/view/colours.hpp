// The travelers' colours on a terminal: the nearest colour a terminal with a
// given number of colours can show, and a number colour that reads on it.
#pragma once

#include <cstdint>

namespace railroad::view {

struct rgb_t {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// The nearest colour index: the xterm 256-colour cube and grey ramp (16 to
// 255) when the terminal has 256 colours or more, else one of the eight ANSI
// colours (0 to 7).
[[nodiscard]] int terminal_colour(rgb_t colour, int colours) noexcept;

// Whether black text reads better than white on `colour`.
[[nodiscard]] bool dark_text_on(rgb_t colour) noexcept;

}  // namespace railroad::view
