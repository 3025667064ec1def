#include "view/colours.hpp"

#include <array>
#include <cstddef>

namespace railroad::view {
namespace {

// By traveler number: orange, sky blue, bluish green, yellow, blue, reddish
// purple, grey, vermillion.
constexpr std::array<int, 9> ansi_by_traveler = {0, 3, 6, 2, 3, 4, 5, 7, 1};

}  // namespace

int terminal_colour(int n, int colours) {
  if (colours >= 256) return table::traveler_colour(n).xterm_256;
  static_cast<void>(table::traveler_colour(n));  // throws outside 1 to 8
  return ansi_by_traveler.at(static_cast<std::size_t>(n));
}

bool dark_text_on(const table::colour_t& colour) noexcept {
  // Relative luminance, roughly 0.2126 R + 0.7152 G + 0.0722 B, against the middle.
  const int luminance = 2126 * colour.red + 7152 * colour.green + 722 * colour.blue;
  return luminance > 10000 * 128;
}

}  // namespace railroad::view
