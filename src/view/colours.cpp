#include "view/colours.hpp"

#include <array>
#include <cstddef>

namespace railroad::view {
namespace {

struct rgb_t {
  int r;
  int g;
  int b;
};

int distance(const table::colour_t& a, rgb_t b) noexcept {
  const int dr = a.red - b.r;
  const int dg = a.green - b.g;
  const int db = a.blue - b.b;
  // Weighted by how strongly the eye tells each channel apart.
  return 3 * dr * dr + 4 * dg * dg + 2 * db * db;
}

// The eight ANSI colours as xterm shows them.
constexpr std::array<rgb_t, 8> ansi = {{{0, 0, 0},
                                        {205, 0, 0},
                                        {0, 205, 0},
                                        {205, 205, 0},
                                        {0, 0, 238},
                                        {205, 0, 205},
                                        {0, 205, 205},
                                        {229, 229, 229}}};

}  // namespace

int terminal_colour(const table::colour_t& colour, int colours) noexcept {
  if (colours >= 256) return colour.xterm_256;
  std::size_t best = 0;
  for (std::size_t i = 1; i < ansi.size(); ++i) {
    if (distance(colour, ansi[i]) < distance(colour, ansi[best])) best = i;
  }
  return static_cast<int>(best);
}

bool dark_text_on(const table::colour_t& colour) noexcept {
  // Relative luminance, roughly 0.2126 R + 0.7152 G + 0.0722 B, against the middle.
  const int luminance = 2126 * colour.red + 7152 * colour.green + 722 * colour.blue;
  return luminance > 10000 * 128;
}

}  // namespace railroad::view
