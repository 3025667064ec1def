// The picture of the line drawn on a canvas: a title with the elapsed
// seconds, the five stations in running order along the forward track, spaced
// by running time, the return run from VENEZIA to VERONA below, the train
// where it is now with the travelers aboard, at each station the travelers
// waiting there in order of arrival (below it) and those staying there after
// a ride (above it), the train's last call, and the last lines of the table.
#pragma once

#include <array>
#include <string>

#include "railroad.hpp"
#include "view/canvas.hpp"
#include "view/scene.hpp"

namespace railroad::view {

// The smallest terminal the picture fits in.
inline constexpr int min_rows = 20;
inline constexpr int min_cols = 60;

struct frame_t {
  double clock = 0;    // seconds of the table: where the train is now
  std::string mode;    // "live", "x20", "final state"
  std::string notice;  // what the keys do now
};

// The column of each station on a canvas `cols` wide (cols >= min_cols):
// proportional to the running times, at least 8 columns apart.
[[nodiscard]] std::array<int, station_count> station_columns(int cols);

// Rows of the picture.
inline constexpr int track_row = 2;
inline constexpr int label_row = 3;
inline constexpr int waiting_rows = 5;
inline constexpr int return_row = label_row + waiting_rows + 2;
inline constexpr int call_row = return_row + 1;
inline constexpr int legend_row = call_row + 1;
inline constexpr int table_title_row = legend_row + 1;

// Draws the whole picture, or, on a canvas smaller than min_rows x min_cols,
// how big the terminal must be.
void draw(const scene_t& scene, const frame_t& frame, canvas_t& canvas);

// A status line's or traveler line's traveler numbers take their colours.
void draw_table_line(canvas_t& canvas, int row, const std::string& line);

}  // namespace railroad::view
