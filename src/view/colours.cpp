#include "view/colours.hpp"

#include <array>
#include <cstddef>

namespace railroad::view {
namespace {

int distance(rgb_t a, rgb_t b) noexcept {
  const int dr = a.r - b.r;
  const int dg = a.g - b.g;
  const int db = a.b - b.b;
  // Weighted by how strongly the eye tells each channel apart.
  return 3 * dr * dr + 4 * dg * dg + 2 * db * db;
}

constexpr std::array<int, 6> cube_levels = {0, 95, 135, 175, 215, 255};

int nearest_level(int value) noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < cube_levels.size(); ++i) {
    const int d = cube_levels[i] - value;
    const int b = cube_levels[best] - value;
    if (d * d < b * b) best = i;
  }
  return static_cast<int>(best);
}

rgb_t level_colour(int r, int g, int b) noexcept {
  auto at = [](int i) { return static_cast<std::uint8_t>(cube_levels[static_cast<std::size_t>(i)]); };
  return {at(r), at(g), at(b)};
}

}  // namespace

int terminal_colour(rgb_t colour, int colours) noexcept {
  if (colours >= 256) {
    const int r = nearest_level(colour.r);
    const int g = nearest_level(colour.g);
    const int b = nearest_level(colour.b);
    const int cube = 16 + 36 * r + 6 * g + b;
    const int average = (colour.r + colour.g + colour.b) / 3;
    const int step = average < 8 ? 0 : (average - 8 + 5) / 10;
    const int grey_step = step > 23 ? 23 : step;
    const auto grey_value = static_cast<std::uint8_t>(8 + 10 * grey_step);
    const rgb_t grey{grey_value, grey_value, grey_value};
    return distance(colour, grey) < distance(colour, level_colour(r, g, b)) ? 232 + grey_step
                                                                            : cube;
  }
  static constexpr std::array<rgb_t, 8> ansi = {{{0, 0, 0},
                                                 {205, 0, 0},
                                                 {0, 205, 0},
                                                 {205, 205, 0},
                                                 {0, 0, 238},
                                                 {205, 0, 205},
                                                 {0, 205, 205},
                                                 {229, 229, 229}}};
  std::size_t best = 0;
  for (std::size_t i = 1; i < ansi.size(); ++i) {
    if (distance(colour, ansi[i]) < distance(colour, ansi[best])) best = i;
  }
  return static_cast<int>(best);
}

bool dark_text_on(rgb_t colour) noexcept {
  // Relative luminance, roughly: 0.2126 R + 0.7152 G + 0.0722 B.
  const int luminance = 2126 * colour.r + 7152 * colour.g + 722 * colour.b;
  return luminance > 10000 * 128;
}

}  // namespace railroad::view
