// The SVG of the train graph. Every text is placed only where it overlaps no
// other text and no call mark (labels_t); a label with no room is left out,
// its facts stay in the hover texts (<title>).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "graph/train_graph.hpp"
#include "table/colours.hpp"

namespace railroad::graph {
namespace {

using table::traveler_colour;
using table::traveler_set_t;

// Layout, in pixels.
constexpr double left = 104;         // station names to the left of the plot
constexpr double right_margin = 40;  // room for the last labels
constexpr double top = 76;           // heading above VERONA's line
constexpr double row = 30;           // per second of running time
constexpr double plot_height = 16 * row;
constexpr double lane_first = 6;  // a waiting traveler's bar: n-th lane below the station
constexpr double lane_step = 4;
constexpr double ride_step = 2.5;  // a ride: beside the train's line, lanes in number order
constexpr double axis_y = top + plot_height + 48;
constexpr double legend_top = axis_y + 52;
constexpr double legend_column = 280;
constexpr double legend_row = 18;
constexpr double narrowest = 600;  // room for two columns of the legend
constexpr double font = 10;
constexpr double small_font = 9;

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
std::string verb(traveler_set_t set, std::string_view one, std::string_view many) {
  return listed(set) + " " + std::string(set.size() == 1 ? one : many);
}

enum class anchor_t : std::uint8_t { start, middle, end };

struct box_t {
  double x0, y0, x1, y1;
  [[nodiscard]] bool overlaps(const box_t& o) const noexcept {
    return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1;
  }
};

// The room a text takes: a generous estimate of a sans-serif face.
box_t text_box(double x, double y, std::string_view text, double size, anchor_t anchor) {
  const double width = static_cast<double>(text.size()) * size * 0.64 + 2;
  double x0 = x;
  if (anchor == anchor_t::middle) x0 = x - width / 2;
  if (anchor == anchor_t::end) x0 = x - width;
  return {x0, y - size * 0.85, x0 + width, y + size * 0.3};
}

class svg_t {
 public:
  std::string out;

  // Places a text if it has room; false (and nothing written) otherwise.
  bool text(double x, double y, std::string_view text, std::string_view cls, double size = font,
            anchor_t anchor = anchor_t::start, std::string_view extra = "") {
    const box_t box = text_box(x, y, text, size, anchor);
    if (!room(box)) return false;
    taken_.push_back(box);
    out += "<text class=\"" + std::string(cls) + "\" x=\"" + num(x) + "\" y=\"" + num(y) +
           "\" font-size=\"" + num(size) + "\"";
    if (anchor == anchor_t::middle) out += " text-anchor=\"middle\"";
    if (anchor == anchor_t::end) out += " text-anchor=\"end\"";
    if (!extra.empty()) out += " " + std::string(extra);
    out += ">" + escaped(text) + "</text>\n";
    return true;
  }
  void reserve(const box_t& box) { taken_.push_back(box); }
  [[nodiscard]] bool room(const box_t& box) const {
    return std::none_of(taken_.begin(), taken_.end(),
                        [&](const box_t& b) { return b.overlaps(box); });
  }
  void title(std::string_view text) { out += "<title>" + escaped(text) + "</title>"; }

 private:
  std::vector<box_t> taken_;
};

}  // namespace

std::string train_graph_t::svg() const {
  const double scale_x = scale();
  const double plot_width = (to_ - from_) * scale_x;
  const double width = std::max(left + plot_width + right_margin, narrowest);
  const auto x = [&](double t) { return left + (t - from_) * scale_x; };
  const auto y = [](address_t a) { return top + table::offset_seconds(a) * row; };
  const auto lane = [](traveler_number_t t) { return lane_first + lane_step * (t - 1); };
  const auto shift = [](traveler_number_t t) { return ride_step * (t - 4.5); };

  const int legend_columns =
      std::clamp(static_cast<int>((width - 32) / legend_column), 1, population);
  const int legend_rows = (population + legend_columns - 1) / legend_columns;
  const double key_top = legend_top + 24 + legend_rows * legend_row + 8;
  const double height = key_top + 4 * legend_row + 16;

  svg_t s;
  std::string& o = s.out;
  o.reserve(4096 + (calls_.size() + waits_.size() + rides_.size()) * 400);
  o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" +
       num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
       "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" data-from=\"" +
       std::to_string(from_) + "\" data-to=\"" + std::to_string(to_) + "\" data-scale=\"" +
       num(scale_x) + "\">\n";
  const std::string heading = "Train graph of the table, " + seconds(from_) + " to " + seconds(to_);
  s.title(heading);
  o += "\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  o += "<defs><clipPath id=\"window\"><rect x=\"" + num(x(from_)) + "\" y=\"" + num(top - 40) +
       "\" width=\"" + num(plot_width) + "\" height=\"" + num(plot_height + 80) +
       "\"/></clipPath></defs>\n";
  s.text(16, 28, heading, "heading", 14, anchor_t::start, "font-weight=\"bold\"");
  s.text(16, 46,
         "time across, stations down spaced by running time; hover over a mark for its story",
         "subheading", small_font, anchor_t::start, "fill=\"#555555\"");

  // Stations: a line each across the window, the name and the running time from VERONA.
  o += "<g id=\"stations\">\n";
  for (const address_t a : running_order) {
    o += "<line class=\"station\" data-station=\"" + name(a) + "\" x1=\"" + num(x(from_)) +
         "\" y1=\"" + num(y(a)) + "\" x2=\"" + num(x(to_)) + "\" y2=\"" + num(y(a)) +
         "\" stroke=\"#c8c8c8\" stroke-width=\"1\"/>\n";
    s.text(left - 10, y(a) + 4, name(a), "station-label", 11, anchor_t::end,
           "font-weight=\"bold\"");
    s.text(left - 10, y(a) + 16, "+" + seconds(table::offset_seconds(a)), "station-offset",
           small_font, anchor_t::end, "fill=\"#555555\"");
  }
  o += "</g>\n";

  // Time: a tick and a label at every circuit; finer ticks where there is room.
  o += "<g id=\"time-axis\">\n";
  o += "<line x1=\"" + num(x(from_)) + "\" y1=\"" + num(axis_y) + "\" x2=\"" + num(x(to_)) +
       "\" y2=\"" + num(axis_y) + "\" stroke=\"#000000\" stroke-width=\"1\"/>\n";
  const stamp_t fine = scale_x >= 6 ? 1 : 4;
  const stamp_t labelled = scale_x >= 5 ? 8 : table::circuit_seconds;
  for (int pass = 0; pass < 2; ++pass) {  // circuit labels first: they have the first claim
    for (stamp_t t = (from_ + fine - 1) / fine * fine; t <= to_; t += fine) {
      const bool circuit = t % table::circuit_seconds == 0;
      if ((pass == 0) != circuit) continue;
      const double tick = circuit ? 8 : (t % labelled == 0 ? 5 : 3);
      if (circuit) {
        o += "<line class=\"circuit\" x1=\"" + num(x(t)) + "\" y1=\"" + num(top - 14) + "\" x2=\"" +
             num(x(t)) + "\" y2=\"" + num(axis_y) + "\" stroke=\"#e4e4e4\" stroke-width=\"1\"/>\n";
      }
      o += "<line class=\"tick\" x1=\"" + num(x(t)) + "\" y1=\"" + num(axis_y) + "\" x2=\"" +
           num(x(t)) + "\" y2=\"" + num(axis_y + tick) + "\" stroke=\"#000000\"/>\n";
      if (circuit || t % labelled == 0) {
        s.text(x(t), axis_y + 20, std::to_string(t), circuit ? "tick-label circuit" : "tick-label",
               circuit ? font : small_font, anchor_t::middle,
               circuit ? "font-weight=\"bold\"" : "fill=\"#555555\"");
      }
    }
  }
  s.text(x(from_), axis_y + 38, "seconds since start-up (a circuit every 32 s)", "axis-title",
         small_font, anchor_t::start, "fill=\"#555555\"");
  o += "</g>\n";

  // Waits: a bar in the traveler's lane below its station.
  o += "<g id=\"waits\" clip-path=\"url(#window)\">\n";
  for (const auto& w : waits_) {
    const stamp_t until = w.until.value_or(to_);
    const double x1 = x(std::max(w.from, from_));
    const double x2 = std::max(x(std::min(until, to_)), x1 + 2);
    const double yy = y(w.station) + lane(w.traveler);
    std::string story = "traveler " + std::to_string(w.traveler) + " waits at " + name(w.station) +
                        " from " + seconds(w.from);
    story += w.until ? " to " + seconds(*w.until)
                     : ", still waiting when the table ends at " + seconds(last_stamp_);
    if (!w.left_behind.empty()) story += "; left behind at " + listed(w.left_behind, " s");
    o += "<line class=\"wait\" data-traveler=\"" + std::to_string(w.traveler) +
         "\" data-station=\"" + name(w.station) + "\" data-from=\"" + std::to_string(w.from) +
         "\" data-until=\"" + (w.until ? std::to_string(*w.until) : "") + "\" x1=\"" + num(x1) +
         "\" y1=\"" + num(yy) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(yy) + "\" stroke=\"" +
         std::string(traveler_colour(w.traveler).hex) + "\" stroke-width=\"3\">";
    s.title(story);
    o += "</line>\n";
  }
  o += "</g>\n";

  // Rides: beside the train's line, from the call that took the traveler aboard
  // to the call at its destination.
  o += "<g id=\"rides\" clip-path=\"url(#window)\">\n";
  for (const auto& r : rides_) {
    std::string points;
    int count = 0;
    for (const auto& c : calls_) {
      if (c.call.number < r.board_call || (r.alight_call && c.call.number > *r.alight_call)) {
        continue;
      }
      points += (count++ > 0 ? " " : "") + num(x(c.call.stamp) + shift(r.traveler)) + "," +
                num(y(c.call.station));
    }
    if (count < 2) continue;
    std::string story = "traveler " + std::to_string(r.traveler) + " rides from " +
                        name(r.from_station) + " at " + seconds(r.board_stamp);
    story += r.alight_stamp ? " to " + name(r.to_station) + " at " + seconds(*r.alight_stamp)
                            : " bound for " + name(r.to_station) +
                                  ", still aboard when the table ends at " + seconds(last_stamp_);
    o += "<polyline class=\"ride\" data-traveler=\"" + std::to_string(r.traveler) +
         "\" data-from=\"" + std::to_string(r.board_stamp) + "\" data-until=\"" +
         (r.alight_stamp ? std::to_string(*r.alight_stamp) : "") + "\" points=\"" + points +
         "\" fill=\"none\" stroke=\"" + std::string(traveler_colour(r.traveler).hex) +
         "\" stroke-width=\"2\" stroke-linejoin=\"round\">";
    s.title(story);
    o += "</polyline>\n";
  }
  o += "</g>\n";

  // The train: one line through every call.
  o += "<g id=\"train\" clip-path=\"url(#window)\">\n<polyline class=\"train\" points=\"";
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    o += (i > 0 ? " " : "") + num(x(calls_[i].call.stamp)) + "," + num(y(calls_[i].call.station));
  }
  o += "\" fill=\"none\" stroke=\"" + std::string(table::train_colour.hex) +
       "\" stroke-width=\"1.5\" stroke-linejoin=\"round\">";
  s.title("the train");
  o += "</polyline>\n</g>\n";

  // Left behind: a cross on the bar at the call that left full.
  o += "<g id=\"left-behind\">\n";
  for (const auto& w : waits_) {
    for (const stamp_t at : w.left_behind) {
      if (at < from_ || at > to_) continue;
      const double cx = x(at);
      const double cy = y(w.station) + lane(w.traveler);
      const std::string d = "M" + num(cx - 3) + "," + num(cy - 3) + " L" + num(cx + 3) + "," +
                            num(cy + 3) + " M" + num(cx - 3) + "," + num(cy + 3) + " L" +
                            num(cx + 3) + "," + num(cy - 3);
      o += "<g class=\"left-behind\" data-traveler=\"" + std::to_string(w.traveler) +
           "\" data-station=\"" + name(w.station) + "\" data-stamp=\"" + std::to_string(at) + "\">";
      s.title("traveler " + std::to_string(w.traveler) + " left behind at " + name(w.station) +
              " at " + seconds(at) + ": the train left full");
      o += "<path d=\"" + d + "\" stroke=\"#ffffff\" stroke-width=\"3.5\"/><path d=\"" + d +
           "\" stroke=\"#000000\" stroke-width=\"1.5\"/></g>\n";
    }
  }
  o += "</g>\n";

  // Calls: a mark each, with the number aboard as the train arrives.
  o += "<g id=\"calls\">\n";
  for (const auto& c : calls_) {
    if (c.call.stamp < from_ || c.call.stamp > to_) continue;
    const double cx = x(c.call.stamp);
    const double cy = y(c.call.station);
    s.reserve({cx - 4, cy - 4, cx + 4, cy + 4});
  }
  for (const auto& c : calls_) {
    if (c.call.stamp < from_ || c.call.stamp > to_) continue;
    const double cx = x(c.call.stamp);
    const double cy = y(c.call.station);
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
    if (!c.left_behind.empty())
      story += "; " + listed(c.left_behind) + " left behind: it leaves full";
    o += "<g class=\"call\" data-number=\"" + std::to_string(c.call.number) + "\" data-stamp=\"" +
         std::to_string(c.call.stamp) + "\" data-station=\"" + name(c.call.station) +
         "\" data-aboard=\"" + std::to_string(aboard.size()) + "\">";
    s.title(story);
    o += "<circle cx=\"" + num(cx) + "\" cy=\"" + num(cy) +
         "\" r=\"3.5\" fill=\"#000000\" stroke=\"#ffffff\" stroke-width=\"1\"/>";
    const std::string count = std::to_string(aboard.size());
    const bool placed = s.text(cx + 5, cy - 5, count, "call-label") ||
                        s.text(cx - 5, cy - 5, count, "call-label", font, anchor_t::end) ||
                        s.text(cx + 5, cy - 16, count, "call-label");
    static_cast<void>(placed);  // no room: the hover text still tells it
    o += "</g>\n";
  }
  o += "</g>\n";

  // The legend: each traveler's number, colour, home and work; then the key.
  o += "<g id=\"legend\">\n";
  s.text(16, legend_top, "Travelers: number, colour, home and work", "legend-heading", 11,
         anchor_t::start, "font-weight=\"bold\"");
  for (traveler_number_t t = 1; t <= population; ++t) {
    const int col = (t - 1) / legend_rows;
    const int line = (t - 1) % legend_rows;
    const double lx = 16 + col * legend_column;
    const double ly = legend_top + 24 + line * legend_row;
    const auto& colour = traveler_colour(t);
    const auto home = homes_[static_cast<std::size_t>(t)];
    const auto work = works_[static_cast<std::size_t>(t)];
    const std::string text =
        std::to_string(t) + " " + std::string(colour.name) + ": " +
        (home ? "home " + name(*home) + ", work " + name(*work) : std::string("not in the table"));
    o += "<g class=\"legend-entry\" data-traveler=\"" + std::to_string(t) + "\" data-colour=\"" +
         std::string(colour.hex) + "\"><line x1=\"" + num(lx) + "\" y1=\"" + num(ly - 4) +
         "\" x2=\"" + num(lx + 26) + "\" y2=\"" + num(ly - 4) + "\" stroke=\"" +
         std::string(colour.hex) + "\" stroke-width=\"5\"/>";
    s.text(lx + 34, ly, text, "legend-text");
    o += "</g>\n";
  }
  const double kx = 16;
  double ky = key_top;
  o += "<line x1=\"" + num(kx) + "\" y1=\"" + num(ky - 4) + "\" x2=\"" + num(kx + 26) + "\" y2=\"" +
       num(ky - 4) + "\" stroke=\"#000000\" stroke-width=\"1.5\"/><circle cx=\"" + num(kx + 13) +
       "\" cy=\"" + num(ky - 4) + "\" r=\"3.5\" fill=\"#000000\"/>";
  s.text(kx + 34, ky,
         "the train through its calls; the number at a call: aboard as the train arrives",
         "legend-text");
  ky += legend_row;
  o += "<line x1=\"" + num(kx) + "\" y1=\"" + num(ky - 4) + "\" x2=\"" + num(kx + 26) + "\" y2=\"" +
       num(ky - 4) + "\" stroke=\"#777777\" stroke-width=\"3\"/>";
  s.text(kx + 34, ky,
         "waiting: a bar below the station, one lane per traveler, 1 nearest the station",
         "legend-text");
  ky += legend_row;
  o += "<line x1=\"" + num(kx) + "\" y1=\"" + num(ky) + "\" x2=\"" + num(kx + 26) + "\" y2=\"" +
       num(ky - 8) + "\" stroke=\"#777777\" stroke-width=\"2\"/>";
  s.text(kx + 34, ky, "riding: beside the train's line, 1 leftmost, 8 rightmost", "legend-text");
  ky += legend_row;
  const std::string cross = "M" + num(kx + 10) + "," + num(ky - 7) + " L" + num(kx + 16) + "," +
                            num(ky - 1) + " M" + num(kx + 10) + "," + num(ky - 1) + " L" +
                            num(kx + 16) + "," + num(ky - 7);
  o += "<path d=\"" + cross + "\" stroke=\"#000000\" stroke-width=\"1.5\"/>";
  s.text(kx + 34, ky, "left behind: the train called and left full", "legend-text");
  o += "</g>\n</svg>\n";
  return o;
}

}  // namespace railroad::graph
