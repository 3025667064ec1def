// The travelers' colours (the same as in the train graph) on a terminal: the
// colour a terminal with a given number of colours shows for each, and a
// colour for the number drawn on it.
#pragma once

#include "table/colours.hpp"

namespace railroad::view {

// The colour index for traveler `n` (1 to 8): its colour's 256-colour index
// when the terminal has 256 colours or more, else the ANSI colour (0 to 7) of
// its hue, with grey as white; orange and yellow share yellow there.
[[nodiscard]] int terminal_colour(int n, int colours);

// Whether black text reads better than white on `colour`.
[[nodiscard]] bool dark_text_on(const table::colour_t& colour) noexcept;

}  // namespace railroad::view
