/*
 * Turns a railroad table, read line by line, into an SVG train graph of one time window. run()
 * parses the arguments and calls draw(), which feeds each line to a table reader and then has the
 * graph take the events that line gave. The graph keeps at most one open wait and one open ride
 * per traveler, and moves them to the lists to be drawn once they close and touch the window.
 * Lines must come in table order, and finish() has to run after the last of them and before svg(),
 * since it fixes the window's end and adds what is still open. Failures travel as exceptions up to
 * run(), which turns them into a message and an exit status.
 */
#include "graph/train_graph.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <istream>
#include <ostream>
#include <string_view>
#include <utility>
#include <variant>

#include "concurrency/exit_status.hpp"
#include "tool/options.hpp"

namespace railroad::graph {
namespace {

using table::event_kind_t;

std::string seconds(stamp_t s) { return std::to_string(s) + " s"; }

}  // namespace

// A window without an end passes here with only its start checked; its length is then watched in
// take() as the table grows. An end equal to the start is refused, so a given end leaves at least
// one second to draw.
train_graph_t::train_graph_t(window_t window) : from_(window.from), to_limit_(window.to) {
  if (from_ < 0 || from_ > table::last_stamp) {
    throw window_error_t("--from " + std::to_string(from_) + " is outside 0 to 86400");
  }
  if (to_limit_) {
    if (*to_limit_ <= from_) throw window_error_t("--to must be after --from");
    if (*to_limit_ - from_ > longest_window) {
      throw window_error_t("a window of " + seconds(*to_limit_ - from_) + " is too long: a graph " +
                           "shows at most " + seconds(longest_window) +
                           "; pick a shorter one with --from S and --to S");
    }
  }
}

// Searches from the newest call back and relies on call numbers rising in calls_. With calls 4, 5
// and 7 kept, a search for 6 passes 7, meets 5 and stops. Null means the call was not kept, so
// callers must test for it. The pointer leads into calls_ and is meant for use before the next
// call event changes that list.
graph_call_t* train_graph_t::kept_call(long number) noexcept {
  for (std::size_t i = calls_.size(); i-- > 0;) {
    if (calls_[i].call.number == number) return &calls_[i];
    if (calls_[i].call.number < number) break;
  }
  return nullptr;
}

// Both edges count as inside: with a window of 100 to 200, a span of 50 to 100 is kept and one of
// 50 to 99 is not. Without an end, only the start can rule a span out.
bool train_graph_t::in_window(stamp_t first, stamp_t last) const noexcept {
  return last >= from_ && (!to_limit_ || first <= *to_limit_);
}

void train_graph_t::take(const table::table_reader_t& reader) {
  last_stamp_ = reader.stamp();
  // Only an open-ended window can fail here. The limit itself still fits; the first stamp beyond
  // it throws, before that line's events are taken.
  if (!to_limit_ && last_stamp_ > from_ + longest_window) {
    throw window_error_t(
        "the table runs past " + seconds(from_ + longest_window) + ", and a graph shows at most " +
        seconds(longest_window) + ": pick a window with --from S and --to S (for instance --from " +
        std::to_string(from_) + " --to " + std::to_string(from_ + longest_window) + ")");
  }
  for (const auto& e : reader.events()) take_event(e);
}

void train_graph_t::take_event(const table::event_t& e) {
  const auto t = static_cast<std::size_t>(e.traveler);
  switch (e.kind) {
    case event_kind_t::call: {
      // A new call settles the one before it, so this has to happen before the list is changed
      // below.
      if (!calls_.empty()) calls_.back().settled = true;
      graph_call_t call;
      call.call = e.call;
      // With a start of 100 and calls at 60, 90 and 120, the call at 90 replaces the one at 60 and
      // 120 is added after it. With an end of 200, calls at 190 and 210 are both kept, and 210
      // makes complete() true.
      if (e.stamp < from_) {
        if (!calls_.empty()) calls_.pop_back();  // only the last call before the window stays
        calls_.push_back(call);
      } else if (!to_limit_ || e.stamp <= *to_limit_ || calls_.empty() ||
                 calls_.back().call.stamp <= *to_limit_) {
        calls_.push_back(call);  // the window's calls, and the first after it
      }
      return;
    }
    case event_kind_t::wait_begins: {
      graph_wait_t wait;
      wait.traveler = e.traveler;
      wait.station = e.station;
      wait.to = e.to;
      wait.from = e.stamp;
      open_waits_[t] = wait;
      // Home and work come from the traveler's first wait alone; later waits, such as the one for
      // the way back, leave them as they are.
      if (!homes_[t]) {
        homes_[t] = e.station;
        works_[t] = e.to;
      }
      return;
    }
    case event_kind_t::left_behind:
      // Being left behind does not end the wait: the stamp is noted on it and it stays open until
      // the traveler boards.
      if (open_waits_[t]) open_waits_[t]->left_behind.push_back(e.stamp);
      if (auto* c = kept_call(e.call.number)) c->left_behind.insert(e.traveler);
      return;
    case event_kind_t::boarded: {
      if (auto* c = kept_call(e.call.number)) c->got_on.insert(e.traveler);
      graph_ride_t ride;
      ride.traveler = e.traveler;
      ride.from_station = e.call.station;
      // The destination is known only from the open wait, so it must be read before close_wait()
      // empties that slot. With no open wait, the boarding station stands in for it.
      ride.to_station = open_waits_[t] ? open_waits_[t]->to : e.call.station;
      ride.board_call = e.call.number;
      ride.board_stamp = e.stamp;
      close_wait(e.traveler, e.stamp);
      open_rides_[t] = ride;
      return;
    }
    case event_kind_t::alighted:
      if (auto* c = kept_call(e.call.number)) c->got_off.insert(e.traveler);
      close_ride(e.traveler, e.call);
      return;
  }
}

// Ends the traveler's wait and keeps it only if it touches the window. The slot is emptied either
// way, ready for the next wait; with nothing open this does nothing.
void train_graph_t::close_wait(traveler_number_t t, stamp_t until) {
  auto& open = open_waits_[static_cast<std::size_t>(t)];
  if (!open) return;
  open->until = until;
  if (in_window(open->from, until)) waits_.push_back(std::move(*open));
  open.reset();
}

// Works as close_wait() does, but takes the end from the call the traveler got off at. A ride that
// began before the window is kept whole if it ends inside.
void train_graph_t::close_ride(traveler_number_t t, const table::call_t& call) {
  auto& open = open_rides_[static_cast<std::size_t>(t)];
  if (!open) return;
  open->alight_call = call.number;
  open->alight_stamp = call.stamp;
  if (in_window(open->board_stamp, call.stamp)) rides_.push_back(*open);
  open.reset();
}

bool train_graph_t::complete() const noexcept {
  // The call after the window's end settles who got on at the window's last
  // call; waits and rides still open then go on past the edge, drawn to it.
  return to_limit_ && !calls_.empty() && calls_.back().call.stamp > *to_limit_;
}

// Expects to run once: open waits and rides are copied to the lists but stay in their slots, so a
// second run would add them again.
void train_graph_t::finish(const table::table_reader_t& reader) {
  last_stamp_ = std::max(last_stamp_, reader.stamp());
  if (last_stamp_ < from_) {
    throw window_error_t("the table ends at " + seconds(last_stamp_) +
                         ", before the window starts at " + seconds(from_));
  }
  // The end never lies past the table's last stamp, except that the window is at least one second
  // wide. From 100 to 500 with a table ending at 300 gives 300; a table ending at 100 gives 101.
  to_ = to_limit_ ? std::min(*to_limit_, std::max(last_stamp_, from_ + 1))
                  : std::max(last_stamp_, from_ + 1);
  // What is still open at the end is drawn up to the end of the window.
  for (const traveler_number_t t : reader.pending()) {
    // The mark has to be set before the loop below copies the open waits, or the drawn copies
    // would lack it.
    auto& open = open_waits_[static_cast<std::size_t>(t)];
    if (open && reader.last_call()) open->boarding_untold = reader.last_call()->stamp;
  }
  // Slots are indexed by traveler number, counted from 1. An open wait or ride is tested as if it
  // ended at to_, so one that began after the window is dropped.
  for (std::size_t t = 1; t <= population; ++t) {
    if (open_waits_[t] && in_window(open_waits_[t]->from, to_)) waits_.push_back(*open_waits_[t]);
    if (open_rides_[t] && in_window(open_rides_[t]->board_stamp, to_)) {
      rides_.push_back(*open_rides_[t]);
    }
  }
  finished_ = true;
}

// Drawing units per second, aiming at a constant width. A span of 1000 s gives 4; spans of 500 s
// or less stay at 8 and those of 2000 s or more at 2, so long windows grow wider than the target.
double train_graph_t::scale() const noexcept {
  constexpr double widest = 8.0;
  constexpr double narrowest = 2.0;
  constexpr double target_width = 4000.0;
  const double span = std::max(1, to_ - from_);
  return std::clamp(target_width / span, narrowest, widest);
}

std::string draw(std::istream& in, window_t window) {
  train_graph_t graph(window);
  table::table_reader_t reader;
  table::line_splitter_t lines;
  std::array<char, 1 << 16> chunk{};
  bool stopped = false;
  while (!stopped) {
    const std::size_t got = table::read_some(in, chunk.data(), chunk.size());
    if (got == 0) break;
    lines.append(std::string_view(chunk.data(), got));
    while (const auto line = lines.next()) {
      reader.take(*line);
      // The graph follows the reader after every single line; waiting for the whole chunk would
      // also put off the check that ends the reading.
      graph.take(reader);
      if (graph.complete()) {
        stopped = true;  // the window is drawn whole; the rest is not read
        break;
      }
    }
  }
  // The reader is told the table has ended only when the input really ran out, not when reading
  // stopped early at the window's end.
  if (!stopped) reader.finish();
  graph.finish(reader);
  return graph.svg();
}

// ------------------------------------------------------------ command line

namespace {

constexpr std::string_view usage =
    "usage: railroad-graph [--from S] [--to S] < TABLE > GRAPH.svg\n";

constexpr std::string_view help =
    "Reads a table as written by railroad or railroad-sim on standard input and\n"
    "writes an SVG train graph of it on standard output: time across, stations\n"
    "down, the train's line through its calls, each traveler's waits and rides.\n"
    "\n"
    "  --from S     start the graph at S seconds since start-up (default 0)\n"
    "  --to S       end it at S seconds (default: the table's last line); the\n"
    "               rest of the table is not read once the window is complete\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "S is a whole number of seconds, 0 to 86400. A graph shows at most 3600 s.\n"
    "Exit status: 0 when the graph was written, 1 for input that is not a table\n"
    "(\"railroad-graph: line N: ...\" on standard error, nothing on standard\n"
    "output), 2 for bad arguments or a window that cannot be drawn.\n";

// Whole seconds: digits only (no sign, so "-0" is refused), 0 to 86400.
std::optional<stamp_t> parse_stamp(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  stamp_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  // A number too large for stamp_t comes back as an error code, so it is refused rather than
  // wrapped. Leading zeros are accepted: "007" is 7.
  if (ec != std::errc() || at != end || value > table::last_stamp) return std::nullopt;
  return value;
}

// The status of help or version written to `out`, as every tool gives it: a
// write error is said on `err` and ends with failure.
int printed(std::ostream& out, std::ostream& err) {
  if (out.flush()) return concurrency::exit_status::success;
  err << "railroad-graph: write error: " << ::strerrordesc_np(errno) << "\n";
  return concurrency::exit_status::failure;
}

int bad_arguments(std::ostream& err, const std::string& message) {
  err << "railroad-graph: " << message << "\n" << usage;
  return concurrency::exit_status::usage;
}

// Reads the arguments into `window`; a status when the tool is done (help,
// version, bad arguments), nothing when it goes on to draw.
std::optional<int> parse_arguments(int argc, const char* const* argv, window_t& window,
                                   std::ostream& out, std::ostream& err) {
  static constexpr tool::option_spec_t specs[] = {{"--from", {}, "a number of seconds"},
                                                  {"--to", {}, "a number of seconds"}};
  const auto parsed = tool::parse_command_line(argc, argv, specs);
  if (const auto* wrong = std::get_if<tool::usage_error_t>(&parsed)) {
    return bad_arguments(err, wrong->message);
  }
  const auto& line = std::get<tool::command_line_t>(parsed);
  // Help and version are answered before operands and option values are looked at; only a plain
  // run goes on to those checks.
  switch (line.request) {
    case tool::request_t::help:
      out << usage << "       railroad-graph --help | --version\n\n" << help;
      return printed(out, err);
    case tool::request_t::version:
      out << "railroad-graph (railroad) " << RAILROAD_VERSION << "\n";
      return printed(out, err);
    case tool::request_t::run:
      break;
  }
  if (!line.operands.empty()) {
    return bad_arguments(err, "unexpected argument " + tool::argument(line.operands[0]) +
                                  ": the table is read from standard input");
  }
  for (const tool::option_t& o : line.options) {
    const auto stamp = parse_stamp(o.value);
    if (!stamp) {
      return bad_arguments(err, std::string(o.name) + " takes whole seconds, 0 to 86400, not " +
                                    tool::argument(o.value));
    }
    (o.name == "--from" ? window.from : window.to.emplace()) = *stamp;
  }
  return std::nullopt;
}

}  // namespace

int run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
  window_t window;
  if (const auto done = parse_arguments(argc, argv, window, out, err)) return *done;
  std::string svg;
  try {
    // The whole graph is built in memory before anything is written, so a bad table or window
    // leaves standard output empty.
    svg = draw(in, window);
  } catch (const table::table_error_t& e) {
    err << "railroad-graph: " << e.what() << "\n";
    return concurrency::exit_status::failure;
  } catch (const window_error_t& e) {
    // A window that cannot be drawn counts as a bad argument, with the usage text and its status,
    // even when that shows only after reading the table. Handlers are tried in order, so the
    // general one comes last.
    return bad_arguments(err, e.what());
  } catch (const std::runtime_error& e) {
    err << "railroad-graph: " << e.what() << "\n";
    return concurrency::exit_status::failure;
  }
  out << svg;
  // Flushing here brings out a write error while the exit status can still report it.
  if (!out.flush()) {
    err << "railroad-graph: writing the graph failed\n";
    return concurrency::exit_status::failure;
  }
  return concurrency::exit_status::success;
}

}  // namespace railroad::graph
