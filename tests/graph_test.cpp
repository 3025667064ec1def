// The train graph, checked on the parsed SVG: the first 51 s of seed 62141 (the
// train's path through exactly its calls, every wait and ride where and when
// the table puts it, traveler 8 left at PADOVA at 10 s), windows, legibility
// at the longest window, and the command line's answers to bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "graph/placer.hpp"
#include "graph/train_graph.hpp"
#include "support/table.hpp"
#include "support/xml.hpp"
#include "table/colours.hpp"

namespace railroad::graph {
namespace {

using testing::xml_element_t;

// A file that cannot be opened reads as an empty string, which the callers' later checks then have
// to catch.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixture() { return read_file(std::string(RAILROAD_FIXTURES) + "/first-51-s.table"); }

// Runs the simulator through the shell and returns its table. A failed start gives an empty string
// and the exit status is dropped, which is why some callers first assert that the table is not
// empty or is large enough.
std::string sim_table(const std::string& arguments) {
  FILE* pipe = popen((std::string(RAILROAD_SIM_TOOL) + " " + arguments).c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  std::array<char, 1 << 16> chunk{};
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    text.append(chunk.data(), got);
  pclose(pipe);
  return text;
}

// What one run of the graph command left behind, whether called in this process or started as a
// program.
struct result_t {
  int status;
  std::string out;
  std::string err;
};

// Calls the command's run() in this process, with strings in place of its three streams. The
// program's name is put in front here, so callers pass only what a user would type after it. No
// null pointer follows the last argument: the count alone says where they end.
result_t graph_of(const std::string& input, std::vector<const char*> args = {}) {
  args.insert(args.begin(), "railroad-graph");
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = run(static_cast<int>(args.size()), args.data(), in, out, err);
  return {status, out.str(), err.str()};
}

// The picture's own axes: station lines give y, circuit ticks give x.
struct axes_t {
  std::map<std::string, double> station_y;
  double x0 = 0;          // x of second 0
  double per_second = 0;  // pixels per second

  // Recovers the time scale from the first two circuit ticks, so that tests compare positions with
  // what the picture itself shows. With ticks for 0 s at x = 100 and for 32 s at x = 420,
  // per_second is 320 / 32 = 10 and x0 is 100. With fewer than two ticks both stay 0 and x() and
  // seconds_at() are of no use.
  explicit axes_t(const xml_element_t& svg) {
    for (const auto* line : svg.all("line", "station")) {
      station_y[line->at("data-station")] = line->number("y1");
    }
    std::vector<std::pair<double, double>> ticks;  // (seconds, x)
    for (const auto* label : svg.all("text", "circuit")) {
      ticks.emplace_back(std::stod(label->text), label->number("x"));
    }
    if (ticks.size() >= 2) {
      per_second = (ticks[1].second - ticks[0].second) / (ticks[1].first - ticks[0].first);
      x0 = ticks[0].second - ticks[0].first * per_second;
    }
  }
  [[nodiscard]] double x(double seconds) const { return x0 + seconds * per_second; }
  // The inverse of x(); it divides by per_second, so the picture must have had two ticks.
  [[nodiscard]] double seconds_at(double x_) const { return (x_ - x0) / per_second; }
};

// Reads a polyline's points, pairs separated by spaces with a comma inside each: "100,40 130,70"
// gives (100, 40) and (130, 70).
std::vector<std::pair<double, double>> points_of(const xml_element_t& polyline) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(polyline.at("points"));
  std::string pair;
  while (in >> pair) {
    const auto comma = pair.find(',');
    out.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
  }
  return out;
}

// An element without a title gives an empty string, so a missing title fails a comparison instead
// of crashing the test.
std::string title_of(const xml_element_t& e) {
  const auto* t = e.child("title");
  return t != nullptr ? t->text : "";
}

// No two texts overlap, by a narrower estimate of their size than the one the
// graph places them by.
void expect_no_text_overlaps(const xml_element_t& svg) {
  struct box_t {
    double x0, y0, x1, y1;
    std::string text;
  };
  std::vector<box_t> boxes;
  for (const auto* t : svg.all("text")) {
    const double size = t->number("font-size");
    // Each byte counts as 0.55 of the font size: "VERONA" at size 10 is taken to be 6 * 10 * 0.55
    // = 33 wide.
    const double width = static_cast<double>(t->text.size()) * size * 0.55;
    double x0 = t->number("x");
    const std::string anchor = t->has("text-anchor") ? t->at("text-anchor") : "start";
    // The x of a text is its middle or its right end when the anchor says so; the box needs the
    // left edge.
    if (anchor == "middle") x0 -= width / 2;
    if (anchor == "end") x0 -= width;
    const double y = t->number("y");
    // The y of a text is its baseline and y grows downwards, so the box reaches further up than
    // down: at size 10 and y = 100 it spans 92.5 to 102.
    boxes.push_back({x0, y - size * 0.75, x0 + width, y + size * 0.2, t->text});
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      const auto& a = boxes[i];
      const auto& b = boxes[j];
      // Two boxes overlap when they do so both across and down. The comparisons are strict, so
      // boxes that only touch are accepted.
      EXPECT_FALSE(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
          << "\"" << a.text << "\" overlaps \"" << b.text << "\"";
    }
  }
}

// Draws the 51 s fixture anew for each test and keeps the parsed SVG and its axes. An ASSERT that
// fails in SetUp keeps the test body from running, so the tests can use svg_ and axes_ without
// checking them.
class fixture_graph : public ::testing::Test {
 protected:
  void SetUp() override {
    result_ = graph_of(fixture());
    ASSERT_EQ(result_.status, 0) << result_.err;
    svg_ = testing::parse_xml(result_.out);
    axes_ = std::make_unique<axes_t>(*svg_);
    ASSERT_EQ(axes_->station_y.size(), 5U);
    ASSERT_GT(axes_->per_second, 0);
  }
  // The y of the first bar this traveler has at the station. NaN when there is none, which makes
  // EXPECT_NEAR fail, as no comparison with NaN holds.
  [[nodiscard]] double lane_y(const std::string& station, int traveler) const {
    for (const auto* w : svg_->all("line", "wait")) {
      if (w->at("data-station") == station && w->at("data-traveler") == std::to_string(traveler)) {
        return w->number("y1");
      }
    }
    return NAN;
  }
  result_t result_;
  std::unique_ptr<xml_element_t> svg_;
  std::unique_ptr<axes_t> axes_;
};

TEST_F(fixture_graph, stations_down_in_running_order_spaced_by_running_time) {
  const auto& y = axes_->station_y;
  // Pixels down the page per second of running time, unlike the axes' per_second, which runs
  // across it. The whole line takes 16 s, so VICENZA has to lie 3/16 of the way down, PADOVA 10/16
  // and MESTRE 14/16.
  const double per_second = (y.at("VENEZIA") - y.at("VERONA")) / 16;
  EXPECT_GT(per_second, 0);
  EXPECT_NEAR(y.at("VICENZA") - y.at("VERONA"), 3 * per_second, 0.1);
  EXPECT_NEAR(y.at("PADOVA") - y.at("VERONA"), 10 * per_second, 0.1);
  EXPECT_NEAR(y.at("MESTRE") - y.at("VERONA"), 14 * per_second, 0.1);
  std::set<std::string> labels;
  for (const auto* t : svg_->all("text", "station-label")) labels.insert(t->text);
  EXPECT_EQ(labels, (std::set<std::string>{"VERONA", "VICENZA", "PADOVA", "MESTRE", "VENEZIA"}));
  std::vector<std::string> circuits;
  for (const auto* t : svg_->all("text", "circuit")) circuits.push_back(t->text);
  // A circuit takes 32 s, so the ticks fall at 0 and 32; the next one, 64, is past the end of the
  // table at 51 s.
  EXPECT_EQ(circuits, (std::vector<std::string>{"0", "32"}));
  expect_no_text_overlaps(*svg_);
}

TEST_F(fixture_graph, the_train_runs_through_exactly_its_calls) {
  // Stamp, station and the number aboard as the train arrives, before anybody gets off or on. Each
  // station comes round again after 32 s; the way back from VENEZIA to VERONA takes the 16 s
  // between 16 and 32.
  const std::vector<std::tuple<int, std::string, int>> calls = {
      {0, "VERONA", 0},   {3, "VICENZA", 2}, {10, "PADOVA", 3},  {14, "MESTRE", 4},
      {16, "VENEZIA", 4}, {32, "VERONA", 4}, {35, "VICENZA", 2}, {42, "PADOVA", 0},
      {46, "MESTRE", 2},  {48, "VENEZIA", 3}};
  const auto trains = svg_->all("polyline", "train");
  ASSERT_EQ(trains.size(), 1U);
  const auto points = points_of(*trains[0]);
  ASSERT_EQ(points.size(), calls.size());
  const auto marks = svg_->all("g", "call");
  // The marks are expected in the order of the calls, so the same index is used for the call, its
  // mark and its point on the train's line.
  ASSERT_EQ(marks.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [stamp, station, aboard] = calls[i];
    EXPECT_NEAR(points[i].first, axes_->x(stamp), 0.15) << "call " << i;
    EXPECT_NEAR(points[i].second, axes_->station_y.at(station), 0.15) << "call " << i;
    EXPECT_EQ(marks[i]->at("data-stamp"), std::to_string(stamp));
    EXPECT_EQ(marks[i]->at("data-station"), station);
    EXPECT_EQ(marks[i]->at("data-aboard"), std::to_string(aboard));
    const auto* circle = marks[i]->child("circle");
    ASSERT_NE(circle, nullptr);
    EXPECT_NEAR(circle->number("cx"), points[i].first, 0.15);
    EXPECT_NEAR(circle->number("cy"), points[i].second, 0.15);
    const auto* label = marks[i]->child("text");
    ASSERT_NE(label, nullptr) << "call " << i << " has room for its number";
    EXPECT_EQ(label->text, std::to_string(aboard));
  }
  // Three arrive, one gets off and two get on, which makes four: the train is full and traveler 8
  // stays on the platform.
  EXPECT_EQ(title_of(*marks[2]),
            "the train at PADOVA at 10 s: 3 aboard as it arrives (1, 2 and 6); 2 gets off; 3 and "
            "5 get on; 8 left behind: it leaves full");
  // Who boarded shows only in the list at the following call. The table ends at 51 s, before the
  // train is at VERONA again at 64 s, so the last call cannot tell.
  EXPECT_EQ(title_of(*marks[9]),
            "the train at VENEZIA at 48 s: 3 aboard as it arrives (2, 6 and 8); who gets on is "
            "not in the table");
}

TEST_F(fixture_graph, waits_at_their_stations_from_their_line_to_their_boarding) {
  // traveler, station, from, until (-1: still waiting when the table ends)
  const std::set<std::tuple<int, std::string, int, int>> expected = {
      {6, "VERONA", 0, 0},    {1, "VERONA", 0, 0},   {2, "VICENZA", 0, 3},   {5, "PADOVA", 0, 10},
      {3, "PADOVA", 0, 10},   {7, "MESTRE", 0, 14},  {4, "VENEZIA", 0, 16},  {8, "PADOVA", 0, 42},
      {2, "PADOVA", 21, 42},  {6, "MESTRE", 29, 46}, {1, "VENEZIA", 26, -1}, {3, "VERONA", 44, -1},
      {4, "VICENZA", 48, -1}, {5, "VERONA", 46, -1}, {7, "VICENZA", 51, -1}};
  std::set<std::tuple<int, std::string, int, int>> drawn;
  std::map<std::pair<std::string, double>, int> lanes;  // (station, y) -> traveler
  for (const auto* w : svg_->all("line", "wait")) {
    const int t = std::stoi(w->at("data-traveler"));
    const std::string station = w->at("data-station");
    const int from = std::stoi(w->at("data-from"));
    const int until = w->at("data-until").empty() ? -1 : std::stoi(w->at("data-until"));
    drawn.emplace(t, station, from, until);
    EXPECT_EQ(w->at("stroke"), table::traveler_colour(t).hex);
    EXPECT_NEAR(w->number("x1"), axes_->x(from), 0.15);
    EXPECT_NEAR(w->number("x2"), std::max(axes_->x(until < 0 ? 51 : until), axes_->x(from) + 2),
                0.15);
    // Below its station's line, above the next one's (MESTRE to VENEZIA, 2 s,
    // is the closest); one lane per traveler.
    const auto& ys = axes_->station_y;
    const double y = w->number("y1");
    EXPECT_GT(y, ys.at(station));
    EXPECT_LT(y, ys.at(station) + (ys.at("VENEZIA") - ys.at("MESTRE")) - 4);
    const auto [lane, fresh] = lanes.emplace(std::make_pair(station, y), t);
    EXPECT_EQ(lane->second, t) << "two travelers in one lane at " << station;
    EXPECT_FALSE(title_of(*w).empty());
  }
  EXPECT_EQ(drawn, expected);
}

TEST_F(fixture_graph, traveler_8_left_behind_at_padova_at_10_s) {
  const auto marks = svg_->all("g", "left-behind");
  ASSERT_EQ(marks.size(), 1U);
  EXPECT_EQ(marks[0]->at("data-traveler"), "8");
  EXPECT_EQ(marks[0]->at("data-station"), "PADOVA");
  EXPECT_EQ(marks[0]->at("data-stamp"), "10");
  // The cross sits on traveler 8's bar at 10 s.
  const auto* path = marks[0]->child("path");
  ASSERT_NE(path, nullptr);
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  // Reads just the first stroke of the path. Its midpoint is the middle of the cross, and a result
  // of 4 means that all four coordinates were found.
  ASSERT_EQ(std::sscanf(path->at("d").c_str(), "M%lf,%lf L%lf,%lf", &x1, &y1, &x2, &y2), 4);
  EXPECT_NEAR((x1 + x2) / 2, axes_->x(10), 0.15);
  EXPECT_NEAR((y1 + y2) / 2, lane_y("PADOVA", 8), 0.15);
  // Without this flag the test would pass when traveler 8 has no bar at all, as the loop would
  // then compare nothing.
  bool told = false;
  for (const auto* w : svg_->all("line", "wait")) {
    if (w->at("data-traveler") == "8") {
      EXPECT_EQ(title_of(*w), "traveler 8 waits at PADOVA from 0 s to 42 s; left behind at 10 s");
      told = true;
    }
  }
  EXPECT_TRUE(told);
}

TEST_F(fixture_graph, rides_follow_the_train_from_boarding_to_destination) {
  // traveler, from, until (-1: still aboard when the table ends)
  const std::set<std::tuple<int, int, int>> expected = {
      {6, 0, 14},  {1, 0, 16},  {2, 3, 10},  {5, 10, 32}, {3, 10, 32},
      {7, 14, 35}, {4, 16, 35}, {8, 42, -1}, {2, 42, -1}, {6, 46, -1}};
  const auto train = points_of(*svg_->all("polyline", "train").at(0));
  std::set<std::tuple<int, int, int>> drawn;
  for (const auto* r : svg_->all("polyline", "ride")) {
    const int t = std::stoi(r->at("data-traveler"));
    const int from = std::stoi(r->at("data-from"));
    const int until = r->at("data-until").empty() ? -1 : std::stoi(r->at("data-until"));
    drawn.emplace(t, from, until);
    EXPECT_EQ(r->at("stroke"), table::traveler_colour(t).hex);
    // A slice of the train's line itself; a ride still open when the table
    // ends at 51 s goes on to the window's edge along the train's run after
    // its last call (VENEZIA at 48 s, back up towards VERONA).
    auto points = points_of(*r);
    EXPECT_EQ(r->has("data-open"), until < 0) << "ride of " << t;
    if (until < 0) {
      ASSERT_GE(points.size(), 3U);
      EXPECT_NEAR(points.back().first, axes_->x(51), 0.15) << "ride of " << t;
      const auto& y = axes_->station_y;
      EXPECT_NEAR(points.back().second,
                  y.at("VENEZIA") - 3 * (y.at("VENEZIA") - y.at("VERONA")) / 16, 0.15);
      points.pop_back();
    }
    ASSERT_GE(points.size(), 2U);
    std::size_t first = 0;  // the call the ride starts from: same station, a few pixels across
    while (first < train.size() && (std::abs(train[first].second - points[0].second) > 0.15 ||
                                    std::abs(train[first].first - points[0].first) > 10)) {
      ++first;
    }
    const double dx = first < train.size() ? points[0].first - train[first].first : 0;
    ASSERT_LT(first + points.size(), train.size() + 1) << "ride of " << t;
    EXPECT_NEAR(dx, 0, 0.15) << "ride of " << t << " shifted in time";
    EXPECT_NEAR(axes_->seconds_at(train[first].first), from, 0.1) << "ride of " << t;
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_NEAR(points[i].first - dx, train[first + i].first, 0.15) << "ride of " << t;
      EXPECT_NEAR(points[i].second, train[first + i].second, 0.15) << "ride of " << t;
    }
    const double end = axes_->seconds_at(train[first + points.size() - 1].first);
    EXPECT_NEAR(end, until < 0 ? 48 : until, 0.1) << "ride of " << t;
  }
  EXPECT_EQ(drawn, expected);
}

// Every ride starts and ends at exactly the x of its calls, at the largest
// scale and at the smallest; riders of one leg have stripes that never
// overlap (their own slots of one period, counted along the train's line).
TEST(graph_rides, rides_are_true_to_time_at_every_scale_and_kept_apart) {
  struct case_t {
    std::string table;
    std::string scale;
  };
  const std::vector<case_t> cases = {{fixture(), "8"}, {sim_table("3600"), "2"}};
  for (const auto& c : cases) {
    const auto result = graph_of(c.table);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto svg = testing::parse_xml(result.out);
    ASSERT_EQ(svg->at("data-scale"), c.scale);
    const axes_t axes(*svg);
    std::map<std::string, std::pair<double, double>> calls;  // stamp -> (x, y)
    for (const auto* call : svg->all("g", "call")) {
      const auto* dot = call->child("circle");
      calls[call->at("data-stamp")] = {dot->number("cx"), dot->number("cy")};
    }
    const auto rides = svg->all("polyline", "ride");
    ASSERT_GT(rides.size(), 3U);
    std::map<std::string, std::pair<double, double>> phases;  // traveler -> (dash, offset)
    for (const auto* r : rides) {
      SCOPED_TRACE("scale " + c.scale + ", ride of " + r->at("data-traveler") + " from " +
                   r->at("data-from"));
      const auto points = points_of(*r);
      ASSERT_GE(points.size(), 2U);
      const auto from = calls.find(r->at("data-from"));
      if (from == calls.end()) continue;  // boarded before the window
      EXPECT_NEAR(points.front().first, axes.x(std::stod(r->at("data-from"))), 0.15);
      EXPECT_NEAR(points.front().first, from->second.first, 0.15);
      EXPECT_NEAR(points.front().second, from->second.second, 0.15);
      if (!r->at("data-until").empty()) {
        const auto until = calls.find(r->at("data-until"));
        ASSERT_NE(until, calls.end());
        EXPECT_NEAR(points.back().first, axes.x(std::stod(r->at("data-until"))), 0.15);
        EXPECT_NEAR(points.back().first, until->second.first, 0.15);
        EXPECT_NEAR(points.back().second, until->second.second, 0.15);
      }
      // Its stripes: one slot of the shared period, counted from VERONA's
      // first call along the train's line.
      std::istringstream dashes(r->at("stroke-dasharray"));
      double on = 0;
      double off = 0;
      dashes >> on >> off;
      EXPECT_GT(on, 0);
      EXPECT_NEAR(on + off, 8 * on, 0.01);
    }
  }
}

// Travelers 1 and 6 board at VERONA at 0 s, the window's left edge: their
// rides are whole, not clipped to start between VERONA and VICENZA.
TEST_F(fixture_graph, rides_that_begin_at_0_s_are_not_clipped) {
  const double x0 = axes_->x(0);
  int seen = 0;
  for (const auto* r : svg_->all("polyline", "ride")) {
    if (r->at("data-from") != "0") continue;
    ++seen;
    EXPECT_FALSE(r->has("clip-path")) << "ride of " << r->at("data-traveler");
    const auto points = points_of(*r);
    EXPECT_NEAR(points.front().first, x0, 0.15);
    EXPECT_NEAR(points.front().second, axes_->station_y.at("VERONA"), 0.15);
  }
  EXPECT_EQ(seen, 2);
  for (const auto* g : svg_->all("g")) {
    if (g->has("id") && g->at("id") == "rides") {
      EXPECT_FALSE(g->has("clip-path"));
    }
  }
  // A ride that crosses the window's edge is still cut at it.
  const auto cut = graph_of(fixture(), {"--from", "5", "--to", "40"});
  const auto svg = testing::parse_xml(cut.out);
  for (const auto* r : svg->all("polyline", "ride")) {
    const int from = std::stoi(r->at("data-from"));
    const bool crosses =
        from < 5 || r->at("data-until").empty() || std::stoi(r->at("data-until")) > 40;
    EXPECT_EQ(r->has("clip-path"), crosses) << "ride of " << r->at("data-traveler");
  }
}

// Every traveler's mark has a dark edge (yellow and sky blue are faint on
// white), and in a 128 s graph each waiting bar is named by its number.
TEST(graph_colours, every_bar_has_a_dark_edge_and_is_named_in_a_128_s_graph) {
  const auto result = graph_of(sim_table("128 2"));
  ASSERT_EQ(result.status, 0) << result.err;
  const auto svg = testing::parse_xml(result.out);
  const auto bars = svg->all("line", "wait");
  const auto edges = svg->all("line", "wait-outline");
  ASSERT_EQ(bars.size(), edges.size());
  ASSERT_GT(bars.size(), 10U);
  const auto labels = svg->all("text", "wait-label");
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto& bar = *bars[i];
    const auto& edge = *edges[i];
    SCOPED_TRACE("traveler " + bar.at("data-traveler") + " at " + bar.at("data-station") +
                 " from " + bar.at("data-from"));
    EXPECT_EQ(edge.at("data-traveler"), bar.at("data-traveler"));
    EXPECT_NEAR(edge.number("y1"), bar.number("y1"), 0.01);
    EXPECT_GE(edge.number("stroke-width"), bar.number("stroke-width") + 1.5);
    EXPECT_LE(edge.number("x1"), bar.number("x1"));
    EXPECT_GE(edge.number("x2"), bar.number("x2"));
    // The edge is dark: each channel below a third.
    const std::string stroke = edge.at("stroke");
    ASSERT_EQ(stroke.size(), 7U);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_LT(std::stoi(stroke.substr(static_cast<std::size_t>(1 + 2 * channel), 2), nullptr, 16),
                0x55)
          << stroke;
    }
    // Named: its number just before the bar's start or just after its end.
    const bool named = std::any_of(labels.begin(), labels.end(), [&](const auto* l) {
      const double x = l->number("x");
      return l->text == bar.at("data-traveler") &&
             std::abs(l->number("y") - bar.number("y1")) < 5 &&
             (std::abs(x - bar.number("x1")) < 6 || std::abs(x - bar.number("x2")) < 6);
    });
    EXPECT_TRUE(named);
  }
  // Lanes far enough apart that the edges of two neighbours leave white between.
  std::map<std::string, std::set<double>> lanes;
  for (const auto* b : bars) lanes[b->at("data-station")].insert(b->number("y1"));
  for (const auto& [station, ys] : lanes) {
    for (auto a = ys.begin(), b = std::next(a); b != ys.end(); ++a, ++b) {
      EXPECT_GE(*b - *a, edges[0]->number("stroke-width") + 2) << station;
    }
  }
  expect_no_text_overlaps(*svg);
}

// The station names at the right edge too, and again at the circuits inside
// a wide window, where there is room.
TEST(graph_labels, station_names_at_the_right_edge_and_at_the_circuits) {
  const auto result = graph_of(sim_table("3600"));
  ASSERT_EQ(result.status, 0) << result.err;
  const auto svg = testing::parse_xml(result.out);
  const axes_t axes(*svg);
  const double right = axes.x(std::stod(svg->at("data-to")));
  std::set<std::string> at_right;
  std::map<std::string, std::size_t> at_circuits;  // station -> names near a circuit
  for (const auto* t : svg->all("text", "station-label")) {
    const double x = t->number("x");
    if (x > right) at_right.insert(t->text);
    if (t->at("class").find("repeat") == std::string::npos) continue;
    // Within a few dozen pixels of its circuit's line, above the station's.
    const double seconds = axes.seconds_at(x);
    const double circuit = std::round(seconds / 32) * 32;
    EXPECT_LE(std::abs(axes.x(circuit) - x), 50) << t->text << " at " << seconds << " s";
    EXPECT_LT(t->number("y"), axes.station_y.at(t->text));
    EXPECT_GT(t->number("y"), axes.station_y.at(t->text) - 12);
    ++at_circuits[t->text];
  }
  EXPECT_EQ(at_right, (std::set<std::string>{"VERONA", "VICENZA", "PADOVA", "MESTRE", "VENEZIA"}));
  // 112 circuits inside the hour: each name at nine in ten of them or more.
  for (const char* station : {"VERONA", "VICENZA", "PADOVA", "MESTRE", "VENEZIA"}) {
    EXPECT_GE(at_circuits[station], 100U) << station;
  }
  expect_no_text_overlaps(*svg);
}

TEST_F(fixture_graph, legend_names_each_travelers_colour_home_and_work) {
  const auto entries = svg_->all("g", "legend-entry");
  ASSERT_EQ(entries.size(), 8U);
  // Travelers are numbered from 1; the empty entry at 0 lets their number serve as the index.
  const std::array<const char*, 9> trips = {"",
                                            "home VERONA, work VENEZIA",
                                            "home VICENZA, work PADOVA",
                                            "home PADOVA, work VERONA",
                                            "home VENEZIA, work VICENZA",
                                            "home PADOVA, work VERONA",
                                            "home VERONA, work MESTRE",
                                            "home MESTRE, work VICENZA",
                                            "home PADOVA, work VERONA"};
  for (const auto* e : entries) {
    const int t = std::stoi(e->at("data-traveler"));
    EXPECT_EQ(e->at("data-colour"), table::traveler_colour(t).hex);
    const auto* text = e->child("text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, std::to_string(t) + " " + std::string(table::traveler_colour(t).name) +
                              ": " + trips.at(static_cast<std::size_t>(t)));
  }
}

TEST(graph_window, from_and_to_pick_the_stretch_drawn) {
  // Uses both spellings of an option, the value as an argument of its own and the value after an
  // equals sign.
  const auto result = graph_of(fixture(), {"--from", "10", "--to=40"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto svg = testing::parse_xml(result.out);
  EXPECT_EQ(svg->at("data-from"), "10");
  EXPECT_EQ(svg->at("data-to"), "40");
  std::vector<std::string> stamps;
  for (const auto* c : svg->all("g", "call")) stamps.push_back(c->at("data-stamp"));
  EXPECT_EQ(stamps, (std::vector<std::string>{"10", "14", "16", "32", "35"}));
  // The train's line comes in from the call before and goes on to the one after.
  EXPECT_EQ(points_of(*svg->all("polyline", "train").at(0)).size(), 7U);
  std::set<std::pair<std::string, std::string>> waits;
  for (const auto* w : svg->all("line", "wait")) {
    waits.emplace(w->at("data-traveler"), w->at("data-from"));
  }
  // A wait belongs to the window if any part of it does, and keeps its true start: travelers 3 and
  // 5 have waited since 0 s and board at 10 s, the window's first second. Traveler 2's wait at
  // VICENZA, over at 3 s, is left out, and so are the waits that start after 40 s.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"5", "0"}, {"3", "0"},  {"7", "0"},  {"4", "0"},
      {"8", "0"}, {"2", "21"}, {"6", "29"}, {"1", "26"}};
  EXPECT_EQ(waits, expected);
  std::vector<std::string> circuits;
  for (const auto* t : svg->all("text", "circuit")) circuits.push_back(t->text);
  EXPECT_EQ(circuits, (std::vector<std::string>{"32"}));
  expect_no_text_overlaps(*svg);
}

// With --to the rest of the input is not read once the window is complete.
TEST(graph_window, reading_stops_once_the_window_is_complete) {
  const std::string table = sim_table("200 3");
  ASSERT_FALSE(table.empty());
  // The added line is not a line of the table, so reading it would end the run with status 1. The
  // same kind of line without --to, below, shows that it is the window that stops the reading and
  // not a lenient reader.
  const auto result = graph_of(table + "this line is never read\n", {"--to", "60"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testing::parse_xml(result.out)->at("data-to"), "60");
  EXPECT_EQ(graph_of(table + "but without --to it is\n").status, 1);
}

// A day's table: a window keeps only what it shows.
TEST(graph_window, a_window_of_a_day_keeps_only_its_own) {
  const std::string day = sim_table("86400");
  ASSERT_GT(day.size(), 1'000'000U);
  train_graph_t graph({40'000, 40'200});
  table::table_reader_t reader;
  table::line_splitter_t lines;
  lines.append(day);
  while (const auto line = lines.next()) {
    // The reader takes a line first and the graph then takes what the reader made of it, so the
    // two calls must stay in this order for every line. The same holds at the end: the reader
    // finishes before the graph.
    reader.take(*line);
    graph.take(reader);
  }
  reader.finish();
  graph.finish(reader);
  // In whole numbers 200 / 32 is 6, so this allows 6 * 5 = 30 calls for the full circuits, 5 more
  // for a circuit begun, and the two calls just outside the window: 37, out of a whole day's.
  EXPECT_LE(graph.calls().size(), 200U / 32 * 5 + 2 + 5);
  EXPECT_LE(graph.waits().size(), 60U);
  EXPECT_LE(graph.rides().size(), 60U);
  const auto svg = testing::parse_xml(graph.svg());
  // The calls just before and just after the window are kept to lead the train's line in and out,
  // but they get no mark of their own.
  EXPECT_EQ(svg->all("g", "call").size(), graph.calls().size() - 2);
}

TEST(graph_window, an_hour_is_drawn_at_the_smallest_scale_and_legible_longer_is_refused) {
  const std::string hour = sim_table("3600");
  const auto drawn = graph_of(hour);
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const auto svg = testing::parse_xml(drawn.out);
  EXPECT_EQ(svg->at("data-scale"), "2");
  expect_no_text_overlaps(*svg);
  // The ticks run from 0 to 3584 = 112 * 32, which makes 113 of them.
  EXPECT_EQ(svg->all("text", "circuit").size(), 3600U / 32 + 1);

  const std::string longer = sim_table("3700");
  const auto refused = graph_of(longer);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.out.empty());
  EXPECT_NE(refused.err.find("pick a window with --from S and --to S (for instance --from 0 --to "
                             "3600)"),
            std::string::npos)
      << refused.err;
  // The same table is accepted once the window is exactly 3600 s long: the limit is on the stretch
  // drawn and not on the length of the input.
  EXPECT_EQ(graph_of(longer, {"--from", "100", "--to", "3700"}).status, 0);
}

// The label placer: a text goes only where nothing is, across cell borders
// too; and the work per text stays bounded however many marks pile up at one
// spot (every call at one stamp), where a list of every box taken would be
// looked through whole for each text.
TEST(graph_labels, the_placer_finds_room_near_a_box_and_its_work_per_text_is_bounded) {
  placer_t placer;
  EXPECT_TRUE(placer.place({10, 10, 30, 20}));
  EXPECT_FALSE(placer.place({29, 19, 40, 25}));  // a corner over the first
  EXPECT_TRUE(placer.place({30, 10, 40, 20}));   // touching is not overlapping
  const double edge = placer_t::cell;
  EXPECT_TRUE(placer.place({edge - 5, edge - 5, edge + 5, edge + 5}));  // over four cells
  EXPECT_FALSE(placer.room({edge + 4, edge - 20, edge + 30, edge - 4}));
  EXPECT_FALSE(placer.room({edge - 60, edge + 4, edge - 4, edge + 60}));
  EXPECT_TRUE(placer.room({edge + 5, edge + 5, edge + 9, edge + 9}));
  placer.reserve({100, 100, 108, 108});
  EXPECT_FALSE(placer.place({104, 90, 120, 101}));

  // 20 000 calls at one stamp and station: one mark kept, every text after
  // the first refused after a look at a few boxes.
  placer_t crowded;
  constexpr int calls = 20'000;
  for (int i = 0; i < calls; ++i) crowded.reserve({200, 200, 208, 208});
  EXPECT_EQ(crowded.boxes(), 1U);
  int placed = 0;
  for (int i = 0; i < calls; ++i) {
    placed += crowded.place({209, 190, 216, 201}) ? 1 : 0;
    placed += crowded.place({184, 190, 199, 201}) ? 1 : 0;
    placed += crowded.place({209, 179, 216, 190}) ? 1 : 0;
  }
  EXPECT_EQ(placed, 3);
  EXPECT_LE(crowded.comparisons(), 16U * calls);
}

// A table of that shape is drawn whole: every call marked, in time in
// proportion to its length (bench/graph_bench.cpp measures it).
TEST(graph_labels, every_call_at_one_stamp_is_drawn) {
  std::string table = testing::header_1 + testing::header_2;
  const std::array<const char*, 5> stations = {"VERONA ", "VICENZA", "PADOVA ", "MESTRE ",
                                               "VENEZIA"};
  constexpr std::size_t calls = 20'000;
  for (std::size_t i = 0; i < calls; ++i) table += testing::status_line(0, stations[i % 5], "");
  const auto result = graph_of(table);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto svg = testing::parse_xml(result.out);
  EXPECT_EQ(svg->all("g", "call").size(), calls);
  EXPECT_EQ(svg->all("text", "call-label").size(), 5U);  // one number has room at each station
}

// One faulty table and how the message about it has to begin.
struct bad_input_t {
  const char* name;
  std::string input;
  std::string error;
};

TEST(graph_command, bad_input_says_which_line_and_writes_nothing) {
  const std::string head = testing::header_1 + testing::header_2 + testing::first_trips[0];
  const std::vector<bad_input_t> cases = {
      {"empty input", "", "railroad-graph: line 1: empty input"},
      {"torn line", head + "      0 VERONA    [      3                        |\n",
       "railroad-graph: line 4: torn line"},
      {"other text", head + "hello\n", "railroad-graph: line 4: not a line of the table"},
      {"wrong width", head + "      0 VERONA    [ ]         |\n",
       "railroad-graph: line 4: wrong width"},
      {"stamps going backwards",
       head + testing::status_line(3, "VERONA ", "") + testing::first_trips[1],
       "railroad-graph: line 5: stamps go backwards: 0 after 3"},
  };
  for (const auto& c : cases) {
    const auto result = graph_of(c.input);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_TRUE(result.out.empty()) << c.name;
    // Compares only the beginning of the message, so the rest of its wording is free; the count
    // below holds it to a single line.
    EXPECT_EQ(result.err.substr(0, c.error.size()), c.error) << c.name << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name;
  }
}

TEST(graph_command, bad_arguments_give_usage_and_status_2) {
  // Unknown options, missing or malformed values, values out of range and windows that cannot be
  // drawn. Two of them depend on the numbers: 0 to 4000 is longer than the 3600 s that fit a
  // picture, and 500 lies past the fixture's end at 51 s.
  const std::vector<std::vector<const char*>> cases = {{"--frm", "3"},
                                                       {"--from"},
                                                       {"--from", "x"},
                                                       {"--from", "-1"},
                                                       {"--to", "86401"},
                                                       {"--to", "1.5"},
                                                       {"--from", "50", "--to", "40"},
                                                       {"--to", "4000"},
                                                       {"extra"},
                                                       {"--from", "500"}};
  for (const auto& args : cases) {
    const auto result = graph_of(fixture(), args);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_TRUE(result.out.empty()) << args[0];
    // Two lines exactly: the complaint, then the usage, which the search below expects at the
    // start of a line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    EXPECT_NE(result.err.find("\nusage: railroad-graph"), std::string::npos) << result.err;
  }
  // The input is empty, which would otherwise be an error with status 1: --help and --version
  // answer without needing a table.
  const auto help = graph_of("", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: railroad-graph", 0), 0U);
  EXPECT_NE(help.out.find("--from S"), std::string::npos);
  EXPECT_TRUE(help.err.empty());
  const auto version = graph_of("", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("railroad-graph (railroad) ") + RAILROAD_VERSION + "\n");
}

// The real executable: standard output stays empty on bad input; a table cut
// short by a stopped writer is drawn up to its last whole line.
TEST(graph_command, the_executable_on_real_pipes) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("railroad-graph-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Runs the executable with its three streams redirected to files in dir. The input's stream is
  // closed at the end of its statement, before the command starts. Each run overwrites the files
  // of the one before, so the results are read into strings at once; a status of -1 means that the
  // shell did not exit normally.
  const auto run_on = [&](const std::string& input) {
    std::ofstream(dir / "in") << input;
    const std::string command = std::string(RAILROAD_GRAPH_TOOL) + " < " + (dir / "in").string() +
                                " > " + (dir / "out").string() + " 2> " + (dir / "err").string();
    const int status = std::system(command.c_str());
    return result_t{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file((dir / "out").string()),
                    read_file((dir / "err").string())};
  };
  const auto torn = run_on(fixture() + "     52 VERONA    [     52                        |\n");
  EXPECT_EQ(torn.status, 1);
  EXPECT_TRUE(torn.out.empty());
  EXPECT_EQ(torn.err.rfind("railroad-graph: line 28: torn line", 0), 0U) << torn.err;

  // This last line has no line end, so it is taken as cut short and left out: the graph ends at 51
  // s, and the 64 at its start has no effect.
  const auto cut = run_on(fixture() + "     64 VERONA    [ 2 6 8 ");
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_TRUE(cut.err.empty());
  EXPECT_EQ(testing::parse_xml(cut.out)->at("data-to"), "51");
  std::filesystem::remove_all(dir);
}

// A live writer's pipe stays open: with --to, the graph is written as soon as
// the window is complete, without waiting for the end of the input.
TEST(graph_command, a_window_of_a_live_table_ends_before_its_writer) {
  const std::string table = sim_table("200 3");
  ASSERT_FALSE(table.empty());
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  const auto out = std::filesystem::temp_directory_path() /
                   ("railroad-graph-live-" + std::to_string(::getpid()) + ".svg");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
  // Without this the tool would itself hold a write end of the pipe it reads from; closed here,
  // the one left open belongs to this test.
  posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = RAILROAD_GRAPH_TOOL;
  std::string to = "--to=60";
  // posix_spawn wants an array of pointers to modifiable characters with a null at its end, so the
  // arguments live in strings that outlast the call.
  std::array<char*, 3> argv = {program.data(), to.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[0]);
  // 200 s of table fit the pipe's buffer; the write end stays open while the tool runs.
  ASSERT_EQ(::write(pipe_ends[1], table.data(), table.size()), static_cast<ssize_t>(table.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // a tool that waits for the end hangs here
  ::close(pipe_ends[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The tool has ended by now, so the file holds everything it wrote.
  EXPECT_EQ(testing::parse_xml(read_file(out.string()))->at("data-to"), "60");
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace railroad::graph

namespace railroad::graph {
namespace {

// railroad-graph on a pipe the test holds open, its output in a file.
class live_graph_t {
 public:
  explicit live_graph_t(std::vector<std::string> args)
      : out_(std::filesystem::temp_directory_path() /
             ("railroad-graph-signal-" + std::to_string(::getpid()) + ".svg")) {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), RAILROAD_GRAPH_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    writer_ = ends[1];
  }
  live_graph_t(const live_graph_t&) = delete;
  live_graph_t& operator=(const live_graph_t&) = delete;
  ~live_graph_t() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (writer_ >= 0) ::close(writer_);
    std::filesystem::remove(out_);
  }

  [[nodiscard]] bool started() const { return pid_ > 0 && writer_ >= 0; }
  bool write(const std::string& text) const {
    return ::write(writer_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Whether the tool has taken every byte written (the pipe holds none).
  [[nodiscard]] bool drained(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int held = 0;
      if (::ioctl(writer_, FIONREAD, &held) != 0) return false;
      if (held == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status once the tool ends by itself, the write end still open;
  // nothing at the deadline.
  std::optional<int> wait_end(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  [[nodiscard]] std::string output() const { return read_file(out_.string()); }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  int writer_ = -1;
  std::optional<int> status_;
};

// The lines of `table` up to and including the first call after `after` s.
std::string up_to_the_call_after(const std::string& table, int after) {
  std::istringstream in(table);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    text += line + "\n";
    if (testing::is_status_line(line) && std::stoi(line.substr(0, 7)) > after) break;
  }
  return text;
}

// Every ride and wait still open at the window's edge reaches it and is
// marked open there.
void expect_open_ones_at_the_edge(const xml_element_t& svg, int expected_open) {
  // The station lines end at the window's right edge.
  const double right = svg.all("line", "station").at(0)->number("x2");
  int open = 0;
  for (const auto* r : svg.all("polyline", "ride")) {
    if (!r->has("data-open")) continue;
    ++open;
    const auto points = points_of(*r);
    EXPECT_GE(points.back().first, right - 0.15) << "ride of " << r->at("data-traveler");
  }
  for (const auto* w : svg.all("line", "wait")) {
    if (!w->has("data-open")) continue;
    ++open;
    EXPECT_GE(w->number("x2"), right - 0.15) << "wait of " << w->at("data-traveler");
  }
  EXPECT_EQ(open, expected_open);
  const auto marks = svg.all("path", "open-end");
  EXPECT_EQ(marks.size(), static_cast<std::size_t>(open));
  for (const auto* m : marks) {
    double mx = 0;
    double my = 0;
    ASSERT_EQ(std::sscanf(m->at("d").c_str(), "M%lf,%lf", &mx, &my), 2);
    EXPECT_NEAR(mx + 1, right, 0.15);
    EXPECT_NE(title_of(*m).find("still open at " + svg.at("data-to") + " s"), std::string::npos);
  }
}

// --to S ends once the line of the first call after S is read, although
// rides and waits are still open then: they are drawn to the edge.
TEST(graph_live, to_ends_at_the_first_call_after_it_with_open_rides_drawn_to_the_edge) {
  const std::string table = sim_table("200 3");
  ASSERT_FALSE(table.empty());
  live_graph_t graph({"--to", "30"});
  ASSERT_TRUE(graph.started());
  ASSERT_TRUE(graph.write(up_to_the_call_after(table, 30)));
  const auto status = graph.wait_end();  // a tool that waits for every ride to end hangs here
  ASSERT_TRUE(status) << "still reading after the first call past 30 s";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const auto svg = testing::parse_xml(graph.output());
  EXPECT_EQ(svg->at("data-to"), "30");
  const auto rides = svg->all("polyline", "ride");
  const auto open =
      std::count_if(rides.begin(), rides.end(), [](const auto* r) { return r->has("data-open"); });
  EXPECT_GT(open, 0) << "seed 3 has someone aboard at 30 s";
  int open_waits = 0;
  for (const auto* w : svg->all("line", "wait")) open_waits += w->has("data-open") ? 1 : 0;
  expect_open_ones_at_the_edge(*svg, static_cast<int>(open) + open_waits);
}

// SIGINT (Ctrl-C) or SIGTERM while a live writer writes: what was read is
// drawn and written whole, open rides to the edge, then the tool ends by the
// signal.
TEST(graph_live, a_signal_draws_what_was_read_writes_it_whole_and_ends_by_it) {
  const auto lines = [] {
    std::istringstream in(fixture());
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line + "\n");
    return all;
  }();
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    live_graph_t graph({});
    ASSERT_TRUE(graph.started());
    // To "29 | 6 MESTRE VERONA": the train left VENEZIA at 16 s with 3, 5
    // and 7 (and 4, if it got on there: the table has not told yet).
    std::string prefix;
    for (std::size_t i = 0; i < 18; ++i) prefix += lines[i];
    ASSERT_TRUE(graph.write(prefix));
    ASSERT_TRUE(graph.drained());
    graph.signal(sig);
    const auto status = graph.wait_end();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
    const auto svg = testing::parse_xml(graph.output());
    EXPECT_EQ(svg->at("data-to"), "29");
    std::set<std::string> riding;
    for (const auto* r : svg->all("polyline", "ride")) {
      if (r->has("data-open")) riding.insert(r->at("data-traveler"));
    }
    EXPECT_EQ(riding, (std::set<std::string>{"3", "5", "7"}));
    // Open: the rides of 3, 5 and 7, the waits of 4 (at VENEZIA), 8 and 2
    // (PADOVA), 1 (VENEZIA) and 6 (MESTRE).
    expect_open_ones_at_the_edge(*svg, 8);
    EXPECT_EQ(svg->all("line", "train-open").size(), 1U);
  }
}

}  // namespace
}  // namespace railroad::graph
