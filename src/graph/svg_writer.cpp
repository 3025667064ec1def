// The SVG of the train graph. Every text is placed only where it overlaps no
// other text and no call mark (placer.hpp); a label with no room is left
// out, and its facts stay in the hover texts (<title>).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "graph/placer.hpp"
#include "graph/train_graph.hpp"
#include "table/colours.hpp"

namespace railroad::graph {
namespace {

using table::traveler_colour;
using table::traveler_set_t;

// Layout, in pixels.
constexpr double left = 104;         // station names to the left of the plot
constexpr double right_margin = 76;  // station names again to the right of it
constexpr double top = 76;           // heading above VERONA's line
constexpr double row = 40;           // per second of running time
constexpr double plot_height = 16 * row;
// A waiting traveler's bar: its own lane below the station, lanes in number
// order, far enough apart for a label with the traveler's number at each.
constexpr double lane_first = 8;
constexpr double lane_step = 9;
constexpr double bar_width = 3;
constexpr double outline = 1;  // a dark edge round every traveler's mark
constexpr double lane_font = 7.5;
// A ride: stripes of the traveler's colour on the train's line, the period
// shared out in number order, so riders on one leg never cover each other.
constexpr double stripe = 5;
constexpr double stripe_period = population * stripe;
constexpr double stripe_width = 6;
constexpr std::string_view outline_colour = "#333333";
constexpr double axis_y = top + plot_height + 48;
constexpr double legend_top = axis_y + 52;
constexpr double legend_column = 280;
constexpr double legend_row = 18;
// At 600 pixels, (600 - 32) / 280 leaves two whole legend columns, however short the window is.
constexpr double narrowest = 600;  // room for two columns of the legend
constexpr double font = 10;
constexpr double small_font = 9;

// Rounds to a tenth and drops a trailing ".0", so 12.04 becomes "12" and 12.35 keeps one decimal.
// A small negative such as -0.04 rounds to "-0.0", shrinks to "-0" and is written as "0". A number
// too long for the buffer gives an empty string. The result does not depend on the locale.
std::string num(double v) {
  std::array<char, 32> text{};
  const double rounded = std::round(v * 10) / 10;
  const auto [end, ec] =
      std::to_chars(text.data(), text.data() + text.size(), rounded, std::chars_format::fixed, 1);
  std::string out(text.data(), ec == std::errc() ? end : text.data());
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  if (out == "-0") out = "0";
  return out;
}

// Makes text fit for both element content and attribute values. The single quote passes unchanged,
// which works because tag_t puts its values between double quotes. Other bytes, multi-byte
// characters included, are copied as they are.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string name(address_t a) { return std::string(table::station_name(a)); }
std::string seconds(stamp_t s) { return std::to_string(s) + " s"; }

// "8", "3 and 5", "1, 2 and 6".
std::string listed(const std::vector<stamp_t>& items, std::string_view unit = "") {
  // The separator is chosen before each item but the first: " and " before the last, a comma
  // before the others. The unit follows every number, so 40 and 72 with " s" give "40 s and 72 s".
  // An empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += std::to_string(items[i]);
    out += unit;
  }
  return out;
}
std::string listed(traveler_set_t set) {
  return listed(std::vector<stamp_t>(set.begin(), set.end()));
}
// Makes the verb agree with the number of travelers: "3 gets off", but "3 and 5 get off". Callers
// test for an empty set first, since it would leave a verb with no subject.
std::string verb(traveler_set_t set, std::string_view one, std::string_view many) {
  return listed(set) + " " + std::string(set.size() == 1 ? one : many);
}

enum class anchor_t : std::uint8_t { start, middle, end };

// The room a text takes: a generous estimate of a sans-serif face.
box_t text_box(double x, double y, std::string_view text, double size, anchor_t anchor) {
  // Here y is the baseline, so the box reaches 0.85 of the size above it and 0.3 below. "12" at
  // size 10 is taken as 2 * 6.4 + 2 = 14.8 wide, and centred it starts 7.4 left of x. The length
  // counts bytes, so a multi-byte character takes more room than it needs.
  const double width = static_cast<double>(text.size()) * size * 0.64 + 2;
  double x0 = x;
  if (anchor == anchor_t::middle) x0 = x - width / 2;
  if (anchor == anchor_t::end) x0 = x - width;
  return {x0, y - size * 0.85, x0 + width, y + size * 0.3};
}

// One element's start tag, attribute by attribute; values are escaped.
class tag_t {
 public:
  // Writes the opening bracket and name at once, straight into the caller's string. The chain of
  // attributes has to end in empty() or open(), as nothing closes the tag otherwise, and no other
  // text may go to the string in between.
  tag_t(std::string& out, std::string_view element) : out_(out) {
    out_ += '<';
    out_ += element;
  }
  tag_t& operator()(std::string_view key, std::string_view value) {
    out_ += ' ';
    out_ += key;
    out_ += "=\"";
    out_ += escaped(value);
    out_ += '"';
    return *this;
  }
  tag_t& operator()(std::string_view key, const std::string& value) {
    return (*this)(key, std::string_view(value));
  }
  // Without this overload a string literal would be ambiguous, since it converts equally well to
  // std::string and to std::string_view.
  tag_t& operator()(std::string_view key, const char* value) {
    return (*this)(key, std::string_view(value));
  }
  // Every floating-point attribute passes through num(), so coordinates and the scale carry one
  // decimal at most: 4.444 is written as "4.4".
  tag_t& operator()(std::string_view key, double value) { return (*this)(key, num(value)); }
  tag_t& operator()(std::string_view key, long value) {
    return (*this)(key, std::to_string(value));
  }
  // An int converts equally well to long and to double, so without this overload such a call would
  // not compile.
  tag_t& operator()(std::string_view key, int value) { return (*this)(key, std::to_string(value)); }
  // An element with no content.
  void empty() { out_ += "/>\n"; }
  // An element whose content follows.
  void open() { out_ += '>'; }

 private:
  std::string& out_;
};

struct text_style_t {
  double size = font;
  anchor_t anchor = anchor_t::start;
  std::string_view weight;  // "bold" or empty
  std::string_view fill;    // empty: black
  bool halo = false;        // a white edge, for a text drawn over lines
};
text_style_t style(double size, anchor_t anchor = anchor_t::start, std::string_view weight = {},
                   std::string_view fill = {}, bool halo = false) {
  return {size, anchor, weight, fill, halo};
}

class writer_t {
 public:
  writer_t(const train_graph_t& graph, const std::vector<graph_call_t>& calls,
           const std::vector<graph_wait_t>& waits, const std::vector<graph_ride_t>& rides,
           const std::array<std::optional<address_t>, population + 1>& homes,
           const std::array<std::optional<address_t>, population + 1>& works)
      : calls_(calls),
        waits_(waits),
        rides_(rides),
        homes_(homes),
        works_(works),
        from_(graph.from()),
        to_(graph.to()),
        scale_(graph.scale()),
        plot_width_((to_ - from_) * scale_),
        width_(std::max(left + plot_width_ + right_margin, narrowest)),
        legend_rows_(legend_rows(width_)),
        key_top_(legend_top + 24 + legend_rows_ * legend_row + 8),
        height_(key_top_ + 5 * legend_row + 16) {}

  std::string write() {
    out_.reserve(4096 + (calls_.size() + waits_.size() + rides_.size()) * 300);
    arcs();
    start();
    stations();
    time_axis();
    wait_bars();
    ride_lines();
    train_line();
    left_behind_marks();
    call_marks();
    lane_labels();
    station_repeats();
    legend();
    out_ += "</svg>\n";
    return std::move(out_);
  }

 private:
  static int legend_rows(double width) {
    const int columns = std::clamp(static_cast<int>((width - 32) / legend_column), 1, population);
    return (population + columns - 1) / columns;
  }
  [[nodiscard]] double x(double t) const { return left + (t - from_) * scale_; }
  static double y(address_t a) { return top + table::offset_seconds(a) * row; }
  static double lane(traveler_number_t t) { return lane_first + lane_step * (t - 1); }

  // The first kept call numbered `number` or later.
  [[nodiscard]] std::size_t call_index(long number) const {
    return static_cast<std::size_t>(
        std::lower_bound(calls_.begin(), calls_.end(), number,
                         [](const graph_call_t& c, long n) { return c.call.number < n; }) -
        calls_.begin());
  }
  // The length of the train's line from the first kept call to each: the
  // rides' stripes keep their phase by it.
  void arcs() {
    arc_.resize(calls_.size());
    for (std::size_t i = 1; i < calls_.size(); ++i) {
      const double dx = x(calls_[i].call.stamp) - x(calls_[i - 1].call.stamp);
      const double dy = y(calls_[i].call.station) - y(calls_[i - 1].call.station);
      arc_[i] = arc_[i - 1] + std::hypot(dx, dy);
    }
  }
  // Where the train is at `t`, after its call `c` and before its next: on by
  // its running time, at most to the next station (VENEZIA: back up to
  // VERONA). Only for the run after the last call the table told.
  [[nodiscard]] std::pair<double, double> run_after(const table::call_t& c, stamp_t t) const {
    const double run = std::min<double>(t - c.stamp, table::running_seconds(c.station));
    const double down = c.station == address_t::VENEZIA ? -run : run;
    return {x(t), y(c.station) + down * row};
  }
  // Where the line from call i to call i + 1 meets the window's right edge.
  [[nodiscard]] std::pair<double, double> at_right_edge(std::size_t i) const {
    const auto& a = calls_[i].call;
    const auto& b = calls_[i + 1].call;
    const double part = b.stamp == a.stamp ? 1.0 : double(to_ - a.stamp) / (b.stamp - a.stamp);
    return {x(to_), y(a.station) + part * (y(b.station) - y(a.station))};
  }
  // The run after the last call, when the window goes on past it.
  [[nodiscard]] bool runs_on() const { return !calls_.empty() && calls_.back().call.stamp < to_; }
  // A small black arrow head at (ex, ey), pointing on in time: what it marks
  // was still open at the window's right edge.
  void open_end(double ex, double ey, traveler_number_t t, std::string_view what) {
    const std::string d = "M" + num(ex - 1) + "," + num(ey - 4) + " L" + num(ex + 5) + "," +
                          num(ey) + " L" + num(ex - 1) + "," + num(ey + 4) + " Z";
    tag("path")("class", "open-end")("data-traveler", t)("data-what", what)("d", d)(
        "fill", "#000000")("stroke", "#ffffff")("stroke-width", 0.75)
        .open();
    title(std::string(what) + " of traveler " + std::to_string(t) + ": still open at " +
          seconds(to_) + ", where the graph ends");
    close("path");
  }

  // Whether stamps `first` to `last` lie inside the window: no clip needed.
  [[nodiscard]] bool inside(stamp_t first, std::optional<stamp_t> last) const {
    return first >= from_ && last && *last <= to_;
  }

  tag_t tag(std::string_view element) { return {out_, element}; }
  // The caller must name the element opened last, since nesting is not tracked.
  void close(std::string_view element) {
    out_ += "</";
    out_ += element;
    out_ += ">\n";
  }
  // Called right after the start tag is opened, so that the title is the element's first child and
  // viewers show it on hover.
  void title(std::string_view text) {
    out_ += "<title>";
    out_ += escaped(text);
    out_ += "</title>";
  }
  void line(double x1, double y1, double x2, double y2, std::string_view stroke, double width) {
    tag("line")("x1", x1)("y1", y1)("x2", x2)("y2", y2)("stroke", stroke)("stroke-width", width)
        .empty();
  }

  // Places a text where it overlaps no other text and no reserved box; false
  // (and nothing written) when there is no room.
  bool text(double tx, double ty, std::string_view content, std::string_view cls,
            const text_style_t& style = {}) {
    if (!placer_.place(text_box(tx, ty, content, style.size, style.anchor))) return false;
    auto t = tag("text");
    t("class", cls)("x", tx)("y", ty)("font-size", style.size);
    if (style.anchor == anchor_t::middle) t("text-anchor", "middle");
    if (style.anchor == anchor_t::end) t("text-anchor", "end");
    if (!style.weight.empty()) t("font-weight", style.weight);
    if (!style.fill.empty()) t("fill", style.fill);
    if (style.halo) {
      t("stroke", "#ffffff")("stroke-width", 2.5)("stroke-linejoin", "round")("paint-order",
                                                                              "stroke");
    }
    t.open();
    out_ += escaped(content);
    out_ += "</text>\n";
    return true;
  }

  // Writes the head of the document and must run first, because later groups refer to the clip
  // path defined here. The data attributes on the root give the window and scale, from which a
  // reader of the file can turn pixels back into seconds.
  void start() {
    out_ += R"(<?xml version="1.0" encoding="UTF-8"?>)";
    out_ += '\n';
    tag("svg")("xmlns", "http://www.w3.org/2000/svg")("width", width_)("height", height_)(
        "viewBox", "0 0 " + num(width_) + " " + num(height_))(
        "font-family", "DejaVu Sans, Verdana, Arial, sans-serif")("data-from", from_)(
        "data-to", to_)("data-scale", scale_)
        .open();
    const std::string heading =
        "Train graph of the table, " + seconds(from_) + " to " + seconds(to_);
    title(heading);
    out_ += '\n';
    tag("rect")("width", "100%")("height", "100%")("fill", "#ffffff").empty();
    out_ += R"(<defs><clipPath id="window">)";
    // The clip region is exactly as wide as the window, but 40 pixels higher and lower than the
    // plot. The lowest lane, 34 pixels below a station, therefore stays visible even at the bottom
    // edge, while lines to calls outside the window are cut at its sides.
    tag("rect")("x", x(from_))("y", top - 40)("width", plot_width_)("height", plot_height + 80)
        .empty();
    out_ += "</clipPath></defs>\n";
    text(16, 28, heading, "heading", style(14, anchor_t::start, "bold"));
    text(16, 46,
         "time across, stations down spaced by running time; hover over a mark for its story",
         "subheading", style(small_font, anchor_t::start, {}, grey));
  }

  // A line across the window for each station, its name and its running time from VERONA.
  void stations() {
    tag("g")("id", "stations").open();
    for (const address_t a : running_order) {
      tag("line")("class", "station")("data-station", name(a))("x1", x(from_))("y1", y(a))(
          "x2", x(to_))("y2", y(a))("stroke", "#c8c8c8")("stroke-width", 1)
          .empty();
      text(left - 10, y(a) + 4, name(a), "station-label", style(11, anchor_t::end, "bold"));
      std::string offset = "+";  // appended, not prepended: g++ 12 warns on "+" + string
      offset += seconds(table::offset_seconds(a));
      text(left - 10, y(a) + 16, offset, "station-offset",
           style(small_font, anchor_t::end, {}, grey));
      text(x(to_) + 10, y(a) + 4, name(a), "station-label right",
           style(11, anchor_t::start, "bold"));
    }
    close("g");
  }

  // The names again at each labelled circuit inside the window, above the
  // station's line, where no other text is: a wide graph is read far from
  // either edge. Placed last, so they give way to every other label.
  void station_repeats() {
    tag("g")("id", "station-repeats").open();
    const stamp_t first = (from_ / table::circuit_seconds + 1) * table::circuit_seconds;
    for (stamp_t t = first; t < to_; t += table::circuit_seconds) {
      for (const address_t a : running_order) {
        // Just after the circuit's line, else further after it (up to most
        // of a circuit at the smallest scale), else before it.
        for (double dx = 4; dx <= 48; dx += 4) {
          if (text(x(t) + dx, y(a) - 4, name(a), "station-label repeat",
                   style(small_font, anchor_t::start, "bold", grey, true)) ||
              text(x(t) - dx, y(a) - 4, name(a), "station-label repeat",
                   style(small_font, anchor_t::end, "bold", grey, true))) {
            break;
          }
        }
      }
    }
    close("g");
  }

  // A tick and a label at every circuit; finer ticks, and labels, where there is room.
  void time_axis() {
    tag("g")("id", "time-axis").open();
    line(x(from_), axis_y, x(to_), axis_y, "#000000", 1);
    // Ticks come every second from 6 pixels per second up, else every 4 seconds. Labels between
    // circuits need 5 pixels per second, which puts them at least 40 pixels apart; below that the
    // label step equals the circuit and only circuits are labelled.
    const stamp_t fine = scale_ >= 6 ? 1 : 4;
    const stamp_t labelled = scale_ >= 5 ? 8 : table::circuit_seconds;
    // Rounds the start up to a multiple of the tick step, so ticks fall on round times whatever
    // the window: from 101 with a step of 4, (101 + 3) / 4 * 4 gives 104.
    const stamp_t first = (from_ + fine - 1) / fine * fine;
    // Both passes walk the same ticks and each draws one kind. In a single pass a grey label just
    // before a circuit could take the room of the circuit's bold one.
    for (const bool circuits : {true, false}) {  // circuits have the first claim on room
      for (stamp_t t = first; t <= to_; t += fine) {
        const bool circuit = t % table::circuit_seconds == 0;
        if (circuits != circuit) continue;
        if (circuit) {
          tag("line")("class", "circuit")("x1", x(t))("y1", top - 14)("x2", x(t))("y2", axis_y)(
              "stroke", "#e4e4e4")("stroke-width", 1)
              .empty();
        }
        const double length = circuit ? 8 : (t % labelled == 0 ? 5 : 3);
        tag("line")("class", "tick")("x1", x(t))("y1", axis_y)("x2", x(t))("y2", axis_y + length)(
            "stroke", "#000000")
            .empty();
        if (circuit) {
          text(x(t), axis_y + 20, std::to_string(t), "tick-label circuit",
               style(font, anchor_t::middle, "bold"));
        } else if (t % labelled == 0) {
          text(x(t), axis_y + 20, std::to_string(t), "tick-label",
               style(small_font, anchor_t::middle, {}, grey));
        }
      }
    }
    text(x(from_), axis_y + 38, "seconds since start-up (a circuit every 32 s)", "axis-title",
         style(small_font, anchor_t::start, {}, grey));
    close("g");
  }

  [[nodiscard]] std::string wait_story(const graph_wait_t& w) const {
    std::string story = "traveler " + std::to_string(w.traveler) + " waits at " + name(w.station) +
                        " from " + seconds(w.from);
    if (w.until) {
      story += " to " + seconds(*w.until);
    } else if (w.boarding_untold) {
      story += "; the train called at " + seconds(*w.boarding_untold) +
               ", and the table ends before it tells whether " + std::to_string(w.traveler) +
               " got on";
    } else {
      story += ", still waiting at " + seconds(to_) + ", where the graph ends";
    }
    if (!w.left_behind.empty()) story += "; left behind at " + listed(w.left_behind, " s");
    return story;
  }

  [[nodiscard]] double bar_start(const graph_wait_t& w) const { return x(std::max(w.from, from_)); }
  [[nodiscard]] double bar_end(const graph_wait_t& w) const {
    return std::max(x(std::min(w.until.value_or(to_), to_)), bar_start(w) + 2);
  }

  // A bar in the traveler's lane below its station, on a dark edge.
  void wait_bars() {
    tag("g")("id", "waits")("clip-path", "url(#window)").open();
    for (const auto& w : waits_) {
      const double x1 = bar_start(w);
      const double x2 = bar_end(w);
      const double yy = y(w.station) + lane(w.traveler);
      tag("line")("class", "wait-outline")("data-traveler", w.traveler)("x1", x1 - outline)(
          "y1", yy)("x2", x2 + outline)("y2", yy)("stroke", outline_colour)("stroke-width",
                                                                            bar_width + 2 * outline)
          .empty();
      auto bar = tag("line");
      bar("class", "wait")("data-traveler", w.traveler)("data-station", name(w.station))(
          "data-from", w.from)("data-until", w.until ? std::to_string(*w.until) : "");
      if (!w.until || *w.until > to_) bar("data-open", "true");
      bar("x1", x1)("y1", yy)("x2", x2)("y2", yy)("stroke", traveler_colour(w.traveler).hex)(
          "stroke-width", bar_width)
          .open();
      title(wait_story(w));
      close("line");
    }
    close("g");
    tag("g")("id", "open-waits").open();
    for (const auto& w : waits_) {
      if (!w.until || *w.until > to_) {
        open_end(x(to_), y(w.station) + lane(w.traveler), w.traveler, "the wait");
      }
    }
    close("g");
  }

  // Each bar's traveler number, before the bar, else after it.
  void lane_labels() {
    tag("g")("id", "lane-labels").open();
    for (const auto& w : waits_) {
      const double yy = y(w.station) + lane(w.traveler) + lane_font * 0.35;
      const std::string number = std::to_string(w.traveler);
      if (!text(bar_start(w) - 3, yy, number, "wait-label",
                style(lane_font, anchor_t::end, "bold", {}, true))) {
        text(bar_end(w) + 3, yy, number, "wait-label",
             style(lane_font, anchor_t::start, "bold", {}, true));
      }
    }
    close("g");
  }

  // A ride as drawn: its points along the train's line, the phase of its
  // stripes, and where it is still open at the window's edge.
  struct ride_path_t {
    const graph_ride_t* ride;
    std::string points;
    double phase;
    bool clipped;
    std::optional<std::pair<double, double>> open_at;
  };

  [[nodiscard]] std::optional<ride_path_t> ride_path(const graph_ride_t& r) const {
    const std::size_t first = call_index(r.board_call);
    const std::size_t end = calls_.size() - 1;
    const std::size_t last = r.alight_call ? std::min(call_index(*r.alight_call), end) : end;
    if (first >= calls_.size() || last <= first) return std::nullopt;
    ride_path_t path{&r, {}, 0, !inside(r.board_stamp, r.alight_stamp), std::nullopt};
    const auto add = [&](double px, double py) {
      if (!path.points.empty()) path.points += ' ';
      path.points += num(px) + "," + num(py);
    };
    for (std::size_t i = first; i <= last; ++i)
      add(x(calls_[i].call.stamp), y(calls_[i].call.station));
    // Still aboard at the window's edge: an arrow head where it leaves the
    // picture, after the run past the last call the table told.
    if (!r.alight_stamp || *r.alight_stamp > to_) {
      if (last == end && runs_on()) {
        path.open_at = run_after(calls_[last].call, to_);
        add(path.open_at->first, path.open_at->second);
      } else {
        std::size_t i = first;
        while (i < last && calls_[i + 1].call.stamp <= to_) ++i;
        path.open_at =
            i < last ? at_right_edge(i)
                     : std::make_pair(x(calls_[last].call.stamp), y(calls_[last].call.station));
      }
    }
    const double slot = stripe * (r.traveler - 1);
    path.phase = std::fmod(arc_[first] - slot + stripe_period, stripe_period);
    return path;
  }

  [[nodiscard]] std::string ride_story(const graph_ride_t& r) const {
    std::string story = "traveler " + std::to_string(r.traveler) + " rides from " +
                        name(r.from_station) + " at " + seconds(r.board_stamp);
    if (r.alight_stamp)
      return story + " to " + name(r.to_station) + " at " + seconds(*r.alight_stamp);
    return story + " bound for " + name(r.to_station) + ", still aboard at " + seconds(to_) +
           ", where the graph ends";
  }

  // The ride's stripes, or the dark edge beneath them (1 px longer at each
  // end of a stripe, and 1 px wider on each side).
  void ride_polyline(const ride_path_t& path, bool edge) {
    const auto& r = *path.ride;
    const double grow = edge ? outline : 0;
    auto t = tag("polyline");
    t("class", edge ? "ride-outline" : "ride")("data-traveler", r.traveler);
    if (!edge) {
      t("data-from", r.board_stamp)("data-until",
                                    r.alight_stamp ? std::to_string(*r.alight_stamp) : "");
      if (path.open_at) t("data-open", "true");
    }
    if (path.clipped) t("clip-path", "url(#window)");
    t("points", path.points)("fill", "none")(
        "stroke", edge ? outline_colour : traveler_colour(r.traveler).hex)("stroke-width",
                                                                           stripe_width + 2 * grow)(
        "stroke-dasharray", num(stripe + 2 * grow) + " " + num(stripe_period - stripe - 2 * grow))(
        "stroke-dashoffset", path.phase + grow)("stroke-linejoin", "round");
    if (edge) {
      t.empty();
      return;
    }
    t.open();
    title(ride_story(r));
    close("polyline");
  }

  // On the train's line, from the call that took the traveler aboard to the
  // call at its destination, as stripes of its colour on a dark edge. Each
  // traveler has its own slot of the stripes' period, counted along the
  // train's line, so riders of one leg lie end to end, never on each other.
  void ride_lines() {
    std::vector<ride_path_t> paths;
    for (const auto& r : rides_) {
      if (auto path = ride_path(r)) paths.push_back(std::move(*path));
    }
    tag("g")("id", "rides").open();
    for (const auto& path : paths) ride_polyline(path, true);  // every edge beneath every stripe
    for (const auto& path : paths) ride_polyline(path, false);
    for (const auto& path : paths) {
      if (path.open_at)
        open_end(path.open_at->first, path.open_at->second, path.ride->traveler, "the ride");
    }
    close("g");
  }

  // One line through every call.
  void train_line() {
    std::string points;
    for (const auto& c : calls_) {
      if (!points.empty()) points += ' ';
      points += num(x(c.call.stamp));
      points += ',';
      points += num(y(c.call.station));
    }
    tag("g")("id", "train")("clip-path", "url(#window)").open();
    tag("polyline")("class", "train")("points", points)("fill", "none")(
        "stroke", table::train_colour.hex)("stroke-width", 1.5)("stroke-linejoin", "round")
        .open();
    title("the train");
    close("polyline");
    if (runs_on()) {
      const auto& last = calls_.back().call;
      const auto [ex, ey] = run_after(last, to_);
      tag("line")("class", "train-open")("x1", x(last.stamp))("y1", y(last.station))("x2", ex)(
          "y2", ey)("stroke", table::train_colour.hex)("stroke-width", 1.5)("stroke-dasharray",
                                                                            "4 3")
          .open();
      title("the train after its last call at " + seconds(last.stamp) +
            ", by its running time: the table tells no more");
      close("line");
    }
    close("g");
  }

  // Path data for two diagonals of a square centred on the point: cross(10, 20, 3) gives "M7,17
  // L13,23 M7,23 L13,17".
  static std::string cross(double cx, double cy, double r) {
    return "M" + num(cx - r) + "," + num(cy - r) + " L" + num(cx + r) + "," + num(cy + r) + " M" +
           num(cx - r) + "," + num(cy + r) + " L" + num(cx + r) + "," + num(cy - r);
  }

  // A cross on the bar at each call that left full without the traveler.
  void left_behind_marks() {
    tag("g")("id", "left-behind").open();
    for (const auto& w : waits_) {
      for (const stamp_t at : w.left_behind) {
        // This group has no clip path, and a wait that reaches into the window can hold calls from
        // outside it, so those are skipped here. The bounds themselves still count as inside.
        if (at < from_ || at > to_) continue;
        const std::string d = cross(x(at), y(w.station) + lane(w.traveler), 3);
        tag("g")("class", "left-behind")("data-traveler", w.traveler)(
            "data-station", name(w.station))("data-stamp", at)
            .open();
        title("traveler " + std::to_string(w.traveler) + " left behind at " + name(w.station) +
              " at " + seconds(at) + ": the train left full");
        // The same cross is drawn twice, wide in white and then narrow in black, so that a pale
        // edge sets it off from the coloured bar beneath.
        tag("path")("d", d)("stroke", "#ffffff")("stroke-width", 3.5).empty();
        tag("path")("d", d)("stroke", "#000000")("stroke-width", 1.5).empty();
        close("g");
      }
    }
    close("g");
  }

  // Follows the order of events at a call: aboard on arrival, then off, then on, then left behind.
  // The count therefore still includes those who get off here. Until a later call has been read
  // the boardings are not settled, and the story says so instead of implying that nobody got on.
  static std::string call_story(const graph_call_t& c) {
    const traveler_set_t aboard = c.call.aboard;
    std::string story = "the train at " + name(c.call.station) + " at " + seconds(c.call.stamp) +
                        ": " + std::to_string(aboard.size()) + " aboard as it arrives";
    if (!aboard.empty()) story += " (" + listed(aboard) + ")";
    if (!c.got_off.empty()) story += "; " + verb(c.got_off, "gets off", "get off");
    if (!c.settled) {
      story += "; who gets on is not in the table";
    } else if (!c.got_on.empty()) {
      story += "; " + verb(c.got_on, "gets on", "get on");
    }
    if (!c.left_behind.empty()) {
      story += "; " + listed(c.left_behind) + " left behind: it leaves full";
    }
    return story;
  }

  // A mark at each call, with the number aboard as the train arrives.
  void call_marks() {
    std::vector<const graph_call_t*> shown;
    for (const auto& c : calls_) {
      if (c.call.stamp < from_ || c.call.stamp > to_) continue;
      shown.push_back(&c);
      const double cx = x(c.call.stamp);
      const double cy = y(c.call.station);
      placer_.reserve({cx - 4, cy - 4, cx + 4, cy + 4});  // no label covers a mark
    }
    tag("g")("id", "calls").open();
    for (const auto* c : shown) {
      const double cx = x(c->call.stamp);
      const double cy = y(c->call.station);
      const int aboard = c->call.aboard.size();
      tag("g")("class", "call")("data-number", c->call.number)("data-stamp", c->call.stamp)(
          "data-station", name(c->call.station))("data-aboard", aboard)
          .open();
      title(call_story(*c));
      tag("circle")("cx", cx)("cy", cy)("r", 3.5)("fill", "#000000")("stroke", "#ffffff")(
          "stroke-width", 1)
          .empty();
      const std::string count = std::to_string(aboard);
      // Above and after the mark, else before it, else higher; with no room
      // the hover text still tells it.
      if (!text(cx + 5, cy - 5, count, "call-label") &&
          !text(cx - 5, cy - 5, count, "call-label", style(font, anchor_t::end))) {
        text(cx + 5, cy - 16, count, "call-label");
      }
      close("g");
    }
    close("g");
  }

  // Each traveler's number, colour, home and work; then the key to the marks.
  void legend() {
    tag("g")("id", "legend").open();
    text(16, legend_top, "Travelers: number, colour, home and work", "legend-heading",
         style(11, anchor_t::start, "bold"));
    for (traveler_number_t t = 1; t <= population; ++t) {
      const int column = (t - 1) / legend_rows_;  // down each column, then across
      const double lx = 16 + column * legend_column;
      const double ly = legend_top + 24 + ((t - 1) % legend_rows_) * legend_row;
      const auto& colour = traveler_colour(t);
      const auto home = homes_[static_cast<std::size_t>(t)];
      const auto work = works_[static_cast<std::size_t>(t)];
      std::string entry = std::to_string(t) + " " + std::string(colour.name) + ": ";
      entry += home && work ? "home " + name(*home) + ", work " + name(*work) : "not in the table";
      tag("g")("class", "legend-entry")("data-traveler", t)("data-colour", colour.hex).open();
      line(lx - outline, ly - 4, lx + 26 + outline, ly - 4, outline_colour, 5 + 2 * outline);
      line(lx, ly - 4, lx + 26, ly - 4, colour.hex, 5);
      text(lx + 34, ly, entry, "legend-text");
      close("g");
    }
    constexpr double kx = 16;
    double ky = key_top_;
    line(kx, ky - 4, kx + 26, ky - 4, "#000000", 1.5);
    tag("circle")("cx", kx + 13)("cy", ky - 4)("r", 3.5)("fill", "#000000").empty();
    text(kx + 34, ky,
         "the train through its calls; the number at a call: aboard as the train arrives",
         "legend-text");
    ky += legend_row;
    line(kx - outline, ky - 4, kx + 26 + outline, ky - 4, outline_colour, bar_width + 2 * outline);
    line(kx, ky - 4, kx + 26, ky - 4, "#777777", bar_width);
    text(kx + 34, ky,
         "waiting: a bar below the station, one lane each (1 nearest), its number at its start",
         "legend-text");
    ky += legend_row;
    tag("line")("x1", kx)("y1", ky)("x2", kx + 26)("y2", ky - 8)("stroke", "#777777")(
        "stroke-width", stripe_width)("stroke-dasharray", "5 5")
        .empty();
    line(kx, ky, kx + 26, ky - 8, "#000000", 1.5);
    text(kx + 34, ky, "riding: stripes of its colour on the train's line, 1 to 8 in turn",
         "legend-text");
    ky += legend_row;
    tag("path")("d", cross(kx + 13, ky - 4, 3))("stroke", "#000000")("stroke-width", 1.5).empty();
    text(kx + 34, ky, "left behind: the train called and left full", "legend-text");
    ky += legend_row;
    tag("line")("x1", kx)("y1", ky - 4)("x2", kx + 20)("y2", ky - 4)("stroke", "#000000")(
        "stroke-width", 1.5)("stroke-dasharray", "4 3")
        .empty();
    tag("path")("d", "M" + num(kx + 20) + "," + num(ky - 8) + " L" + num(kx + 26) + "," +
                         num(ky - 4) + " L" + num(kx + 20) + "," + num(ky) +
                         " Z")("fill", "#000000")
        .empty();
    text(kx + 34, ky,
         "still waiting or aboard at the right edge; dashed: the train's run after its last call",
         "legend-text");
    close("g");
  }

  static constexpr std::string_view grey = "#555555";

  const std::vector<graph_call_t>& calls_;
  const std::vector<graph_wait_t>& waits_;
  const std::vector<graph_ride_t>& rides_;
  const std::array<std::optional<address_t>, population + 1>& homes_;
  const std::array<std::optional<address_t>, population + 1>& works_;
  stamp_t from_;
  stamp_t to_;
  double scale_;
  double plot_width_;
  double width_;
  int legend_rows_;
  double key_top_;
  double height_;
  std::string out_;
  placer_t placer_;
  std::vector<double> arc_;  // by kept call
};

}  // namespace

std::string train_graph_t::svg() const {
  return writer_t(*this, calls_, waits_, rides_, homes_, works_).write();
}

}  // namespace railroad::graph
