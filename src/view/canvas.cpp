/*
 * Keeps a picture as one row-major vector of cells, where put() clips what it writes and text()
 * reads a row back through at().
 */
#include "view/canvas.hpp"

#include <cassert>
#include <cstddef>

namespace railroad::view {

canvas_t::canvas_t(int rows, int cols)
    : rows_(rows < 0 ? 0 : rows),
      cols_(cols < 0 ? 0 : cols),
      cells_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_)) {}

void canvas_t::put(int row, int col, std::string_view text, std::uint8_t traveler,
                   std::uint8_t style) {
  if (row < 0 || row >= rows_) return;
  for (const char c : text) {
    if (col >= 0 && col < cols_) {
      cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
             static_cast<std::size_t>(col)] = cell_t{c, traveler, style};
    }
    // Clipped characters still count: text put at column -2 shows its third character at column 0.
    ++col;
  }
}

const cell_t& canvas_t::at(int row, int col) const {
  assert(row >= 0 && row < rows_ && col >= 0 && col < cols_);
  return cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
                static_cast<std::size_t>(col)];
}

std::string canvas_t::text(int row) const {
  std::string line;
  for (int col = 0; col < cols_; ++col) line += at(row, col).ch;
  // On a blank row find_last_not_of gives npos, which wraps to 0 with + 1, so the whole row goes.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

}  // namespace railroad::view
