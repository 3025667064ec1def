// The layout of the table the program writes, in one place: the writers (the
// train's status lines, the printer's traveler lines, the header lines) and
// the one reader (table/table.hpp) take every text, width and column from
// here. Header-only and standard-library-only, as the program itself.
//
//   "   TIME CALLING @ ABOARD       | TRAVELER FROM    TO"      header 1
//   "   ----------------------------+-------------------------" header 2
//   "     10 PADOVA    [ 1 2 6 ]    |"                          a status line
//   "     21                        |     2    PADOVA  VICENZA" a traveler line
//
// Columns below count from 0.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace railroad::layout {

// Texts are arrays, so that the writers can join them into a line in space
// sized at compile time (output/text_output.hpp); size_of gives their length.
inline constexpr char header_1[] = "   TIME CALLING @ ABOARD       | TRAVELER FROM    TO";
inline constexpr char header_2[] = "   ----------------------------+-------------------------";

template <std::size_t n>
[[nodiscard]] constexpr std::size_t size_of(const char (&)[n]) noexcept {
  return n - 1;
}

// Every stamped line: a space, then the whole seconds right-aligned in 6
// columns.
inline constexpr std::size_t stamp_width = 7;
inline constexpr std::size_t stamp_digits = 6;

// The bar between the two halves; a status line ends with it.
inline constexpr std::size_t bar_column = 31;
inline constexpr std::size_t status_width = bar_column + 1;  // 32

// A status line: the stamp, a space, the station's 7-character name, the
// opening of the list, then " n" for each traveler aboard, the closing of the
// list, blanks up to the bar, and the bar.
inline constexpr std::size_t station_column = stamp_width + 1;  // 8
inline constexpr std::size_t name_width = 7;
inline constexpr char list_opening[] = "   [";
inline constexpr std::size_t list_opening_column = station_column + name_width;          // 15
inline constexpr std::size_t list_column = list_opening_column + size_of(list_opening);  // 19
inline constexpr char list_closing[] = " ]";

// A traveler line: the stamp, blanks up to the bar, the bar and five blanks,
// the traveler's one-digit number, four blanks, the 7-character names of the
// two stations with one blank between. It ends with the second name, whose
// trailing blank ("PADOVA ") nothing trims.
inline constexpr char before_number[] = "                        |    ";  // after the stamp
inline constexpr std::size_t number_column = stamp_width + size_of(before_number) + 1;  // 37
inline constexpr char before_from[] = "    ";
inline constexpr std::size_t from_column = number_column + 1 + size_of(before_from);  // 42
inline constexpr char between_stations[] = " ";
inline constexpr std::size_t to_column =
    from_column + name_width + size_of(between_stations);              // 50
inline constexpr std::size_t traveler_width = to_column + name_width;  // 57

// The end of a status line that lists `n` travelers (n from 0 to `most`):
// the closing of the list, blanks up to the bar, and the bar.
struct closing_t {
  std::array<char, status_width> text{};
  std::size_t size = 0;
  [[nodiscard]] constexpr std::string_view view() const noexcept { return {text.data(), size}; }
};
[[nodiscard]] constexpr closing_t closing(std::size_t n) noexcept {
  closing_t c;
  for (std::size_t i = 0; i < size_of(list_closing); ++i) c.text[c.size++] = list_closing[i];
  const std::size_t end_of_list = list_column + 2 * n + size_of(list_closing);
  for (std::size_t i = end_of_list; i < bar_column; ++i) c.text[c.size++] = ' ';
  c.text[c.size++] = '|';
  return c;
}

static_assert(size_of(header_1) == 52 && size_of(header_2) == traveler_width);
static_assert(header_1[bar_column] == '|' && header_2[bar_column] == '+');
static_assert(status_width == 32 && traveler_width == 57 && number_column == 37);
static_assert(closing(0).view() == " ]          |" && closing(4).view() == " ]  |");

}  // namespace railroad::layout
