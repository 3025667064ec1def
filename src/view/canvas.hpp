// A picture of the terminal as rows of cells: a character, the traveler whose
// colour it takes (0 for none) and a style. The picture is drawn here, away
// from the terminal, so it is tested as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace railroad::view {

enum style_t : std::uint8_t { plain = 0, bold = 1, reverse = 2, dim = 4 };

struct cell_t {
  char ch = ' ';
  std::uint8_t traveler = 0;  // 1 to 8: drawn in that traveler's colour
  std::uint8_t style = plain;
};

class canvas_t {
 public:
  canvas_t(int rows, int cols);

  [[nodiscard]] int rows() const noexcept { return rows_; }
  [[nodiscard]] int cols() const noexcept { return cols_; }
  // Writes `text` from (row, col); what falls outside the canvas is dropped.
  void put(int row, int col, std::string_view text, std::uint8_t traveler = 0,
           std::uint8_t style = plain);
  [[nodiscard]] const cell_t& at(int row, int col) const;
  // The characters of a row, trailing spaces dropped.
  [[nodiscard]] std::string text(int row) const;

 private:
  int rows_;
  int cols_;
  std::vector<cell_t> cells_;
};

}  // namespace railroad::view
