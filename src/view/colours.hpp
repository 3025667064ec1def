// The travelers' colours (the same as in the train graph) on a terminal: the
// colour a terminal with a given number of colours shows for each, and a
// colour for the number drawn on it.
#pragma once

#include "table/colours.hpp"

namespace railroad::view {

// The colour index for `colour`: its 256-colour index when the terminal has
// 256 colours or more, else the nearest of the eight ANSI colours (0 to 7).
[[nodiscard]] int terminal_colour(const table::colour_t& colour, int colours) noexcept;

// Whether black text reads better than white on `colour`.
[[nodiscard]] bool dark_text_on(const table::colour_t& colour) noexcept;

}  // namespace railroad::view
