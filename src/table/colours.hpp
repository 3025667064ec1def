// The colours of the line's pictures, shared by every tool that draws the
// table (the train graph and the live view), so a traveler looks the same in
// each.
//
// The travelers take the Okabe-Ito palette, which readers with any common
// colour-vision deficiency tell apart, in its variant with grey in place of
// black: black is the train's own line, the ink every traveler's ride follows,
// so no traveler may share it. A picture never relies on colour alone: each
// traveler's number goes with its colour.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "table/table.hpp"

namespace railroad::table {

struct colour_t {
  std::string_view name;  // "vermillion"
  std::string_view hex;   // "#D55E00", for SVG and CSS
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  int xterm_256;  // the nearest colour of a 256-colour terminal
};

// Indexed by traveler number; [0] unused.
inline constexpr std::array<colour_t, population + 1> traveler_colours = {{
    {"", "", 0, 0, 0, 0},
    {"orange", "#E69F00", 0xE6, 0x9F, 0x00, 178},
    {"sky blue", "#56B4E9", 0x56, 0xB4, 0xE9, 74},
    {"bluish green", "#009E73", 0x00, 0x9E, 0x73, 35},
    {"yellow", "#F0E442", 0xF0, 0xE4, 0x42, 221},
    {"blue", "#0072B2", 0x00, 0x72, 0xB2, 25},
    {"reddish purple", "#CC79A7", 0xCC, 0x79, 0xA7, 175},
    {"grey", "#999999", 0x99, 0x99, 0x99, 246},
    {"vermillion", "#D55E00", 0xD5, 0x5E, 0x00, 166},
}};

// The train's line: black on a light ground (a terminal on a dark ground
// uses its own foreground instead).
inline constexpr colour_t train_colour = {"black", "#000000", 0, 0, 0, 16};

// Throws std::out_of_range outside 1 to 8.
[[nodiscard]] inline const colour_t& traveler_colour(traveler_number_t n) {
  return traveler_colours.at(n >= 1 ? static_cast<std::size_t>(n) : traveler_colours.size());
}

}  // namespace railroad::table
