// The train graph: a picture of a stretch of the table as SVG, time across and
// stations down (spaced by running time), the train as a line through its
// calls, each traveler's waits as bars at its station and its rides along the
// train's line, calls where a waiting traveler was left behind marked on its
// bar. Everything comes from the table, through the table reader.
//
// The graph keeps only what its window shows, so memory grows with the window
// and not with the table. Layout and its choices: docs/train-graph.md.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "table/table.hpp"

namespace railroad::graph {

using table::stamp_t;
using table::traveler_number_t;

// The longest window drawn, in seconds: at the smallest scale (2 px/s) an hour
// is 7200 px wide, and every label still has its room.
inline constexpr stamp_t longest_window = 3600;

// The stretch of the table to draw: from `from` to `to` (whole seconds since
// start-up); without `to`, to the table's last line.
struct window_t {
  stamp_t from = 0;
  std::optional<stamp_t> to;
};

// A window the graph cannot draw: longer than longest_window, or past the
// end of the table. what() says what to pick instead.
class window_error_t : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One call of the train that the window shows (or the one on either side of
// it, where the train's line leaves the picture).
struct graph_call_t {
  table::call_t call;
  table::traveler_set_t got_off;
  table::traveler_set_t got_on;
  table::traveler_set_t left_behind;
  bool settled = false;  // got_on and left_behind are known (a later call was read)
};

struct graph_wait_t {
  traveler_number_t traveler = 0;
  address_t station = address_t::VERONA;
  address_t to = address_t::VERONA;
  stamp_t from = 0;
  std::optional<stamp_t> until;  // the call that took it aboard; none: still waiting
  std::vector<stamp_t> left_behind;
  // Still waiting when the table ends, at the station where the train called
  // last: whether it got on there the table does not tell.
  std::optional<stamp_t> boarding_untold;
};

struct graph_ride_t {
  traveler_number_t traveler = 0;
  address_t from_station = address_t::VERONA;
  address_t to_station = address_t::VERONA;
  long board_call = 0;  // call numbers
  stamp_t board_stamp = 0;
  std::optional<long> alight_call;  // none: still aboard when the table ends
  std::optional<stamp_t> alight_stamp;
};

class train_graph_t {
 public:
  // Throws window_error_t for a window longer than longest_window or with
  // `to` not after `from`.
  explicit train_graph_t(window_t window);
  train_graph_t(const train_graph_t&) = delete;
  train_graph_t& operator=(const train_graph_t&) = delete;

  // Takes what the reader's last line made known. Throws window_error_t once
  // the table, without a `to`, runs past longest_window after `from`.
  void take(const table::table_reader_t& reader);
  // With a `to`: whether the lines taken tell everything the window shows (a
  // call after `to` has been read), so the rest of the input need not be
  // read; waits and rides still open are drawn to the window's edge.
  [[nodiscard]] bool complete() const noexcept;
  // The end of the table (after reader.finish()). Throws window_error_t when
  // the table ends before the window starts.
  void finish(const table::table_reader_t& reader);

  // The SVG document; after finish().
  [[nodiscard]] std::string svg() const;

  [[nodiscard]] const std::vector<graph_call_t>& calls() const noexcept { return calls_; }
  [[nodiscard]] const std::vector<graph_wait_t>& waits() const noexcept { return waits_; }
  [[nodiscard]] const std::vector<graph_ride_t>& rides() const noexcept { return rides_; }
  // The window drawn, after finish().
  [[nodiscard]] stamp_t from() const noexcept { return from_; }
  [[nodiscard]] stamp_t to() const noexcept { return to_; }
  // Horizontal scale, pixels per second, after finish().
  [[nodiscard]] double scale() const noexcept;

 private:
  [[nodiscard]] bool in_window(stamp_t first, stamp_t last) const noexcept;
  void take_event(const table::event_t& e);
  [[nodiscard]] graph_call_t* kept_call(long number) noexcept;
  void close_wait(traveler_number_t t, stamp_t until);
  void close_ride(traveler_number_t t, const table::call_t& call);

  stamp_t from_;
  std::optional<stamp_t> to_limit_;
  stamp_t to_ = 0;
  bool finished_ = false;
  stamp_t last_stamp_ = 0;
  std::vector<graph_call_t> calls_;  // in order; the last before the window first
  std::vector<graph_wait_t> waits_;
  std::vector<graph_ride_t> rides_;
  // What each traveler is doing now: an open wait or ride, or nothing.
  std::array<std::optional<graph_wait_t>, population + 1> open_waits_{};
  std::array<std::optional<graph_ride_t>, population + 1> open_rides_{};
  std::array<std::optional<address_t>, population + 1> homes_{};
  std::array<std::optional<address_t>, population + 1> works_{};
};

// Reads a table from `in` and draws `window` of it. Throws
// table::table_error_t for bad input, window_error_t for a window that cannot
// be drawn, std::runtime_error when reading fails.
[[nodiscard]] std::string draw(std::istream& in, window_t window);

// The command line: `railroad-graph [--from S] [--to S]`, --help, --version.
// Reads the table from `in`, writes the SVG to `out` only when all went well;
// messages to `err`. Returns the exit status: 0, 1 for bad input, 2 for bad
// arguments or a window that cannot be drawn.
[[nodiscard]] int run(int argc, const char* const* argv, std::istream& in, std::ostream& out,
                      std::ostream& err);

}  // namespace railroad::graph
