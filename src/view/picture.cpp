/*
 * Paints one frame of the scene onto a canvas, keeping nothing from one frame to the next. draw()
 * works out the station columns once and hands the same array to the painters of the track, the
 * queues, the train and the travelers who stay, so that they line up. The painters write over one
 * another, so their order matters: the track goes down first and the train covers it. A canvas
 * below the minimum size gets a short message instead of the picture.
 */
#include "view/picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "table_layout.hpp"

namespace railroad::view {
namespace {

constexpr int left_edge = 1;  // the loop's left corners

// Trailing blanks are cut so that centring a label counts visible letters only. A name of blanks
// alone gives an empty view, since npos + 1 is 0.
std::string_view name_of(address_t station) {
  const auto& name = stop(station);
  std::string_view text(name.data(), name.size());
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

double running_seconds(address_t leaving) {
  return static_cast<double>(travel_time(leaving).nanoseconds()) / 1e9;
}

// Leaves the last column free, as left_edge leaves column 0: on 80 columns the right corners stand
// at 78.
int right_edge(int cols) { return cols - 2; }

// A number outside 1 to population gets 0, the canvas's value for no traveler's colour.
std::uint8_t traveler_colour(int n) {
  return n >= 1 && n <= population ? static_cast<std::uint8_t>(n) : 0;
}

// "+3": three more than are drawn. (Built by appending: g++ 12 warns falsely
// on "+" + std::to_string(n) at -O3.)
std::string more(std::size_t n) {
  std::string text = "+";
  text += std::to_string(n);
  return text;
}

// "+2?": two of the travelers marked ? got on; "+?": some may have.
std::string boarded_image(int boarded) {
  if (boarded == 0) return {};
  std::string text = "+";
  if (boarded != scene_t::unknown_boarded) text += std::to_string(boarded);
  text += '?';
  return text;
}

// "[ 2 3 6 ]" with each number in its traveler's colour, `extra` after them
// ("[ 1 6 +2? ]"); returns the width.
int put_load(canvas_t& canvas, int row, int col, const std::vector<int>& load,
             std::uint8_t style = bold, const std::string& extra = {}) {
  std::string image = "[";
  for (const int n : load) {
    image += ' ';
    image += std::to_string(n);
  }
  if (!extra.empty()) image += ' ' + extra;
  image += " ]";
  // The whole image goes down uncoloured, then each number is written again in its colour. The
  // step of 2 counts on one-digit numbers: for the load 2 3 the image "[ 2 3 ]" has them at col +
  // 2 and col + 4.
  canvas.put(row, col, image, 0, style);
  int at = col + 2;
  for (const int n : load) {
    canvas.put(row, at, std::to_string(n), traveler_colour(n), style);
    at += 2;
  }
  return static_cast<int>(image.size());
}

void draw_too_small(canvas_t& canvas) {
  const std::string lines[] = {
      "terminal too small: " + std::to_string(canvas.cols()) + "x" + std::to_string(canvas.rows()),
      "railroad-view needs " + std::to_string(min_cols) + "x" + std::to_string(min_rows),
      "(enlarge it, or q leaves)",
  };
  const int top = std::max(0, canvas.rows() / 2 - 1);
  for (int i = 0; i < 3; ++i) {
    const auto& line = lines[i];
    // Clamped at 0, so that on a terminal narrower than the text its beginning is what stays
    // visible.
    const int left = std::max(0, (canvas.cols() - static_cast<int>(line.size())) / 2);
    canvas.put(top + i, left, line, 0, i == 1 ? bold : plain);
  }
}

void draw_title(canvas_t& canvas, const frame_t& frame) {
  canvas.put(0, 0, std::string(static_cast<std::size_t>(canvas.cols()), ' '), 0, reverse);
  // A negative clock shows as 0, and a second counts only once it is complete: 59.9 shows 59.
  const long elapsed = std::lround(std::floor(std::max(0.0, frame.clock)));
  canvas.put(0, 1, "railroad-view   " + std::to_string(elapsed) + " s", 0, reverse | bold);
  std::string right = frame.mode;
  if (!frame.notice.empty()) right += "  |  " + frame.notice;
  // Ends one column short of the right edge. It is written after the elapsed time, so where the
  // two meet, the mode and notice win.
  canvas.put(0, canvas.cols() - 1 - static_cast<int>(right.size()), right, 0, reverse);
}

void draw_track(canvas_t& canvas, const std::array<int, station_count>& columns) {
  const int right = right_edge(canvas.cols());
  canvas.put(track_row, left_edge, "+");
  canvas.put(track_row, right, "+");
  canvas.put(return_row, left_edge, "+");
  canvas.put(return_row, right, "+");
  for (int col = left_edge + 1; col < right; ++col) {
    canvas.put(track_row, col, "=");
    canvas.put(return_row, col, "-");
  }
  for (int row = track_row + 1; row < return_row; ++row) {
    canvas.put(row, left_edge, "|");
    canvas.put(row, right, "|");
  }
  // The run from the last station back to the first, named from the line itself.
  const address_t last = running_order.back();
  const std::string back = " return run: " + std::string(name_of(last)) + " to " +
                           std::string(name_of(running_order.front())) + ", " +
                           std::to_string(travel_time(last).nanoseconds() / 1'000'000'000) + " s ";
  // The text is written over the dashes already drawn; the blanks at its ends set it off from
  // them.
  const int middle = (left_edge + right) / 2 - static_cast<int>(back.size()) / 2;
  canvas.put(return_row, middle, back, 0, dim);
  for (const address_t station : running_order) {
    const int col = columns[index(station)];
    canvas.put(track_row, col, "o", 0, bold);
    const auto name = name_of(station);
    canvas.put(label_row, col - static_cast<int>(name.size()) / 2, name, 0, bold);
  }
}

void draw_waiting(canvas_t& canvas, const scene_t& scene,
                  const std::array<int, station_count>& columns) {
  for (const address_t station : running_order) {
    const auto& here = scene.waiting[index(station)];
    const int col = columns[index(station)];
    for (std::size_t i = 0; i < here.size(); ++i) {
      const int row = label_row + 1 + static_cast<int>(i);
      // When the queue is longer than its rows, the last row holds a count instead of a traveler.
      // That count includes the traveler who would have stood there: two more waiting than there
      // are rows gives "+3".
      if (i + 1 == waiting_rows && here.size() > waiting_rows) {
        canvas.put(row, col - 1, more(here.size() - i));
        break;
      }
      const auto& w = here[i];
      canvas.put(row, col, std::to_string(w.traveler), traveler_colour(w.traveler), bold);
      // The "?" takes precedence: a pending traveler who was also left behind shows no "!".
      if (w.pending) {
        canvas.put(row, col + 1, "?");
      } else if (w.left_behind > 0) {
        canvas.put(row, col + 1, "!");
      }
    }
  }
}

// Above each station, dim, the travelers staying there after their ride.
void draw_staying(canvas_t& canvas, const scene_t& scene,
                  const std::array<int, station_count>& columns) {
  constexpr std::size_t fits = 4;  // "1 2 3 4" between stations 8 columns apart
  for (const address_t station : running_order) {
    const auto& here = scene.staying[index(station)];
    if (here.empty()) continue;
    // Four fit as they are; from five on, three are drawn and a count takes the rest. Six give "1
    // 2 3 +3", which is 2 * 3 - 1 + 3 = 8 columns wide. The loop leaves col just where the count
    // belongs.
    const std::size_t shown = here.size() > fits ? fits - 1 : here.size();
    const int width = 2 * static_cast<int>(shown) - 1 + (shown < here.size() ? 3 : 0);
    int col = columns[index(station)] - (width - 1) / 2;
    for (std::size_t i = 0; i < shown; ++i, col += 2) {
      canvas.put(track_row - 1, col, std::to_string(here[i]), traveler_colour(here[i]), dim);
    }
    if (shown < here.size()) canvas.put(track_row - 1, col, more(here.size() - shown), 0, dim);
  }
}

void draw_train(canvas_t& canvas, const scene_t& scene, const frame_t& frame,
                const std::array<int, station_count>& columns) {
  if (!scene.called) return;
  const address_t from = scene.call_station;
  // The share of the run covered since the last call. A clock before the call's stamp gives 0, and
  // a train later than its running time stays at 1 until the next call moves call_station.
  const double part =
      std::clamp((frame.clock - scene.call_stamp) / running_seconds(from), 0.0, 1.0);
  // "[ 2 6 8 ]" centred where the train is, with its arrow ahead of it, kept
  // inside the loop's corners.
  const std::string boarded = boarded_image(scene.boarded);
  // Must equal the width put_load returns, or the train slips off centre or over a corner: three
  // riding give 2 * 3 + 3 = 9, and "+2?" with its blank adds 4.
  const int box = 2 * static_cast<int>(scene.riding.size()) + 3 +
                  (boarded.empty() ? 0 : static_cast<int>(boarded.size()) + 1);
  const int left = left_edge + 1;
  const int right = right_edge(canvas.cols()) - 1;
  auto forward = [&](int col) {
    // The upper bound leaves one column for the arrow: a box starting at right - box has it at
    // right, just inside the corner. std::clamp needs its lower bound not above its upper one, so
    // the box has to fit between the corners.
    const int start = std::clamp(col - box / 2, left, right - box);
    const int drawn = put_load(canvas, track_row, start, scene.riding, bold, boarded);
    canvas.put(track_row, start + drawn, ">", 0, bold);
  };
  auto backward = [&](int col) {
    const int start = std::clamp(col - box / 2 - 1, left, right - box);
    canvas.put(return_row, start, "<", 0, bold);
    put_load(canvas, return_row, start + 1, scene.riding, bold, boarded);
  };
  if (from != address_t::VENEZIA) {
    const int a = columns[index(from)];
    // VENEZIA is excluded by the test above, so there is a next index to read.
    const int b = columns[index(from) + 1];
    // Short of the next station until its status line says the train is there.
    forward(std::min(a + static_cast<int>(std::floor(part * (b - a))), b - 1));
    return;
  }
  // The return run goes round the loop: on to the right corner, then back
  // along the lower track, where it stays until it calls at VERONA.
  const int venezia = columns[index(address_t::VENEZIA)];
  // The run is measured in columns over both tracks, so the train's pace is even round the corner.
  // On 80 columns with VENEZIA at 73, out is 4 and back is 75: step 4 is the first on the lower
  // track, at column 77, and the largest, 78, stops at column 3.
  const int out = right - venezia;
  const int back = right - left;
  const int step = std::min(static_cast<int>(std::floor(part * (out + back))), out + back - 1);
  if (step < out) {
    forward(venezia + step);
  } else {
    backward(right - (step - out));
  }
}

void draw_call(canvas_t& canvas, const scene_t& scene) {
  if (!scene.called) {
    canvas.put(call_row, 1, "the train has not called yet");
    return;
  }
  const std::string head = "last call: " + std::to_string(scene.call_stamp) + " s " +
                           std::string(name_of(scene.call_station)) + ", arrived with ";
  canvas.put(call_row, 1, head);
  put_load(canvas, call_row, 1 + static_cast<int>(head.size()), scene.listed, plain);
}

}  // namespace

std::array<int, station_count> station_columns(int cols) {
  // Room for VERONA's label right of the loop's left side and VENEZIA's left
  // of its right side.
  const int first = left_edge + 5;
  const int last = right_edge(cols) - 5;
  constexpr int gap = 8;
  std::array<int, station_count> columns{};
  double at = 0;
  for (const address_t station : running_order) {
    // Distances on the screen follow running times, at being the sum of those before the station.
    // On 80 columns first is 6 and last is 73, so a sum of 4 gives 6 + lround(16.75) = 23.
    columns[index(station)] = first + static_cast<int>(std::lround(at / 16.0 * (last - first)));
    if (station != address_t::VENEZIA) at += running_seconds(station);
  }
  // Keeps labels and queues apart by pushing stations right where the running times put them too
  // close.
  for (std::size_t i = 1; i < station_count; ++i) {
    columns[i] = std::max(columns[i], columns[i - 1] + gap);
  }
  // The push may have moved the last station, so it is put back and the others are pulled left
  // from it. With last at 40, a neighbour at 38 goes to 32. This second pass has the final word,
  // so the gap holds even if the first station has to move left.
  columns[station_count - 1] = last;
  // The test comes before the decrement, so i runs from station_count - 2 down to 0 without
  // wrapping below zero.
  for (std::size_t i = station_count - 1; i-- > 0;) {
    columns[i] = std::min(columns[i], columns[i + 1] - gap);
  }
  return columns;
}

void draw_table_line(canvas_t& canvas, int row, const std::string& line) {
  canvas.put(row, 1, line);
  constexpr std::size_t bar = layout::bar_column;
  // The width tells the kinds of line apart and is tested before line[bar] is read. A line of
  // another width stays uncoloured. Since the line starts at canvas column 1, its character i is
  // at 1 + i.
  if (line.size() == layout::status_width && line[bar] == '|') {  // a status line: who is aboard
    for (std::size_t i = layout::list_column; i < bar; ++i) {
      const char c = line[i];
      if (c >= '1' && c <= '8') {
        canvas.put(row, 1 + static_cast<int>(i), std::string(1, c), traveler_colour(c - '0'), bold);
      }
    }
  } else if (line.size() == layout::traveler_width && line[bar] == '|') {  // a traveler line
    const char c = line[layout::number_column];
    if (c >= '1' && c <= '8')
      canvas.put(row, 1 + static_cast<int>(layout::number_column), std::string(1, c),
                 traveler_colour(c - '0'), bold);
  }
}

void draw(const scene_t& scene, const frame_t& frame, canvas_t& canvas) {
  if (canvas.rows() < min_rows || canvas.cols() < min_cols) {
    draw_too_small(canvas);
    return;
  }
  const auto columns = station_columns(canvas.cols());
  draw_title(canvas, frame);
  // The track comes before the train and the queues, which write over it or beside it; drawn
  // later, it would wipe out the train.
  draw_track(canvas, columns);
  draw_waiting(canvas, scene, columns);
  draw_train(canvas, scene, frame, columns);
  draw_call(canvas, scene);
  draw_staying(canvas, scene, columns);
  const std::string_view key =
      canvas.cols() >= 76 ? "below a station: who waits there, first come first; above: who stays"
                          : "below: who waits, first come first; above: who stays";
  canvas.put(return_row - 1, (canvas.cols() - static_cast<int>(key.size())) / 2, key, 0, dim);
  const std::string_view legend =
      canvas.cols() >= 80
          ? "n? may have got on at the last call (+2? aboard: two did)  n! left, train full"
          : "n? may have got on (+2? aboard: two did)  n! left, full";
  canvas.put(legend_row, 1, legend, 0, dim);
  const std::string title = " last lines of the table ";
  canvas.put(table_title_row, 1, std::string(static_cast<std::size_t>(canvas.cols() - 2), '-'), 0,
             dim);
  canvas.put(table_title_row, 3, title, 0, dim);
  const int first_row = table_title_row + 1;
  const int shown = std::min(static_cast<int>(scene.recent.size()), canvas.rows() - first_row);
  for (int i = 0; i < shown; ++i) {
    // The newest line goes at the bottom: with 10 lines kept and room for 6, i runs over entries 4
    // to 9.
    const auto& line = scene.recent[scene.recent.size() - static_cast<std::size_t>(shown - i)];
    draw_table_line(canvas, first_row + i, line);
  }
}

}  // namespace railroad::view
