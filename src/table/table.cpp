/*
 * Turns the text of the table into checked lines and replays them as the movements of the train
 * and its travelers, stopping at the first line that cannot be right. read_table cuts the input
 * into lines and hands each one to table_reader_t::take, which has parse_line check its form and
 * then checks it against the state left by the lines before. The table never states a boarding: it
 * is worked out at the next status line, whose list of travelers aboard is compared with those
 * known to be riding since the last call. The events of a line stay in events_ only until the next
 * line is taken. The first error is kept in error_, and later calls of take or finish throw it
 * again.
 */
#include "table/table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <istream>

#include "table_layout.hpp"
#include "tool/quote.hpp"

namespace railroad::table {
namespace {

constexpr std::string_view header_1 = layout::header_1;
constexpr std::string_view header_2 = layout::header_2;

using layout::bar_column;  // 0-based: column 32
using layout::stamp_width;
using layout::status_width;
using layout::traveler_width;
constexpr std::size_t list_start = layout::list_column;  // after "   ["

std::string_view stop_view(address_t a) noexcept { return {stop(a).data(), stop(a).size()}; }

// The line, quoted, control bytes escaped, cut after 64 characters.
std::string quoted(std::string_view text) { return tool::quoted(text); }

// Compares the whole field, padding blanks included, so a name moved by one column inside its
// field is no match.
std::optional<address_t> station_of(std::string_view field) noexcept {
  for (const address_t a : running_order) {
    if (field == stop_view(a)) return a;
  }
  return std::nullopt;
}

// A stamp field: a space, then digits right-aligned in 6 columns, no leading
// zeros. Returns the seconds, or nothing when the field is not one.
std::optional<stamp_t> stamp_of(std::string_view field) noexcept {
  if (field.size() != stamp_width || field[0] != ' ') return std::nullopt;
  std::size_t i = 1;
  while (i < field.size() && field[i] == ' ') ++i;
  if (i == field.size()) return std::nullopt;
  // A lone 0 in the last column is the stamp 0, while "     07" is refused, so each number has
  // only one accepted spelling.
  if (field[i] == '0' && i + 1 != field.size()) return std::nullopt;
  // The field leaves room for 6 digits at most, so the value cannot pass 999999 and the sum cannot
  // overflow.
  std::int64_t value = 0;
  for (; i < field.size(); ++i) {
    if (field[i] < '0' || field[i] > '9') return std::nullopt;
    value = value * 10 + (field[i] - '0');
  }
  return static_cast<stamp_t>(value);
}

// Two runs of digits before anything else but spaces: the stamps of two lines,
// one written into the other.
bool two_stamps(std::string_view text) noexcept {
  // For "    120    125 VERONA" the count reaches 2 before the V ends the scan; a sound line has a
  // single run before its name or bar.
  int runs = 0;
  bool in_run = false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && c != ' ') break;
    if (digit && !in_run) ++runs;
    in_run = digit;
  }
  return runs > 1;
}

// Looser than stamp_of: a blank first and a digit as the first other character within the stamp's
// columns. It lets refuse recognise the start of a line whose stamp may itself be damaged. For
// blank text find_first_not_of gives npos, which fails the width test before text[first] is read.
bool starts_like_a_stamp(std::string_view text) noexcept {
  if (text.empty() || text[0] != ' ') return false;
  const auto first = text.find_first_not_of(' ');
  return first < stamp_width && text[first] >= '0' && text[first] <= '9';
}

// Every refusal of the parsing functions goes through here. As it never returns, callers may use
// an optional right after testing it.
[[noreturn]] void bad(long line_number, const std::string& reason) {
  throw table_error_t(line_number, reason);
}

stamp_t checked_stamp(std::string_view text, long n, const char* kind) {
  const auto stamp = stamp_of(text.substr(0, stamp_width));
  if (!stamp) {
    bad(n, std::string(kind) + ": bad stamp " + quoted(text.substr(0, stamp_width)) +
               " (a space, then whole seconds right-aligned in 6 columns)");
  }
  if (*stamp > last_stamp) {
    bad(n, std::string(kind) + ": stamp " + std::to_string(*stamp) + " beyond " +
               std::to_string(last_stamp));
  }
  return *stamp;
}

// The text must reach at least to column `at`, or substr throws std::out_of_range instead of a
// table error; parse_exact settles the width before either parser runs.
address_t checked_station(std::string_view text, std::size_t at, long n, const char* kind) {
  const auto field = text.substr(at, stop_name_t{}.size());
  const auto station = station_of(field);
  if (!station) bad(n, std::string(kind) + ": no station " + quoted(field));
  return *station;
}

// Reads fixed columns without testing the length again. parse_exact calls it only for text of
// status_width with its one bar in place and one pair of brackets.
line_t parse_status(std::string_view text, long n) {
  constexpr const char* kind = "status line";
  line_t line;
  line.kind = line_kind_t::status;
  line.stamp = checked_stamp(text, n, kind);
  if (text[stamp_width] != ' ') bad(n, "status line: no space after the stamp");
  line.station = checked_station(text, layout::station_column, n, kind);
  if (text.substr(layout::list_opening_column, layout::size_of(layout::list_opening)) !=
      layout::list_opening) {
    bad(n, "status line: no \"   [\" after the station");
  }
  std::size_t i = list_start;
  traveler_number_t previous = 0;
  // Each traveler takes two columns, a blank and a digit. From " 1 3 ]" the loop takes 1, then 3,
  // and stops at " ]", since a bracket is no digit; that rest is what the next check expects.
  while (i + 1 < bar_column && text[i] == ' ' && text[i + 1] >= '1' && text[i + 1] <= '8') {
    const traveler_number_t t = text[i + 1] - '0';
    // Strictly ascending, so a number given twice, as in " 3 3 ]", is refused here too.
    if (t <= previous) bad(n, "status line: travelers aboard not in ascending order");
    line.aboard.insert(t);
    previous = t;
    i += 2;
  }
  if (text.substr(i, 2) != " ]") {
    bad(n, "status line: bad list of travelers aboard " +
               quoted(text.substr(list_start - 1, bar_column - list_start + 1)));
  }
  // After the closing bracket the first character that is not a blank has to be the bar itself.
  if (text.find_first_not_of(' ', i + 2) != bar_column) {
    bad(n, "status line: text after the list of travelers aboard");
  }
  if (line.aboard.size() > capacity.value()) {
    bad(n, "status line: " + std::to_string(line.aboard.size()) + " aboard, more than " +
               std::to_string(capacity.value()));
  }
  return line;
}

// Like parse_status it trusts the caller for the width and the bar. A line whose trailing blanks
// were trimmed must be padded back to traveler_width first, because the last station is compared
// with its padding.
line_t parse_traveler(std::string_view text, long n) {
  constexpr const char* kind = "traveler line";
  line_t line;
  line.kind = line_kind_t::traveler;
  line.stamp = checked_stamp(text, n, kind);
  if (text.substr(stamp_width, bar_column - stamp_width).find_first_not_of(' ') !=
      std::string_view::npos) {
    bad(n, "traveler line: columns 8 to 31 are not blank");
  }
  constexpr std::size_t number = layout::number_column;
  if (text.substr(bar_column + 1, number - bar_column - 1) != "     " || text[number] < '1' ||
      text[number] > '8') {
    bad(n, "traveler line: no traveler number 1 to 8 in column 38");
  }
  line.traveler = text[number] - '0';
  if (text.substr(number + 1, layout::size_of(layout::before_from)) != layout::before_from) {
    bad(n, "traveler line: no 4 spaces after the number");
  }
  line.station = checked_station(text, layout::from_column, n, kind);
  if (text.substr(layout::to_column - 1, 1) != layout::between_stations) {
    bad(n, "traveler line: no space between the stations");
  }
  line.to = checked_station(text, layout::to_column, n, kind);
  return line;
}

}  // namespace

// Cuts the padding that fills the name's columns, for use in messages. The columns themselves are
// matched against the padded name.
std::string_view station_name(address_t station) noexcept {
  const std::string_view name = stop_view(station);
  return name.substr(0, name.find_last_not_of(' ') + 1);
}

// The modulo leads from the last station of the running order back to the first. It relies on
// index giving a station's position in running_order.
address_t next_station(address_t station) noexcept {
  return running_order[(index(station) + 1) % station_count];
}

// Whole seconds, as in the stamps; the division drops any fraction.
stamp_t running_seconds(address_t leaving) noexcept {
  return static_cast<stamp_t>(travel_time(leaving).nanoseconds() / 1'000'000'000);
}

// Adds up the legs before the station, so the first in the running order has offset 0 and the
// third has the sum of the first two legs. Only travel times go in.
stamp_t offset_seconds(address_t station) noexcept {
  stamp_t offset = 0;
  for (std::size_t i = 0; i < index(station); ++i) offset += running_seconds(running_order[i]);
  return offset;
}

int traveler_set_t::size() const noexcept { return std::popcount(bits_); }

// Writes a blank and one digit for each traveler, the same form as between the brackets of a
// status line. This holds only while traveler numbers have a single digit.
std::string traveler_set_t::image() const {
  std::string out;
  for (const traveler_number_t t : *this) {
    out += ' ';
    out += static_cast<char>('0' + t);
  }
  return out;
}

table_error_t::table_error_t(long line_number, const std::string& reason)
    : std::runtime_error("line " + std::to_string(line_number) + ": " + reason),
      line_number_(line_number),
      reason_(reason) {}

namespace {

// Why `text` is no line of the table, when it is neither a header, a status
// line nor a traveler line of the right width.
[[noreturn]] void refuse(std::string_view text, long n) {
  const auto bars = std::count(text.begin(), text.end(), '|');
  const auto opens = std::count(text.begin(), text.end(), '[');
  const auto closes = std::count(text.begin(), text.end(), ']');
  const bool stamped = starts_like_a_stamp(text);
  const bool pieces = bars > 0 || opens > 0 || closes > 0;
  // A whole line has at most one bar and one matched pair of brackets, and it has a stamp exactly
  // when it has any of these. A status line cut off after its list has begun shows "[" without
  // "]", and the tail of a line shows a bar without a stamp; both count as torn.
  if (bars > 1 || opens > 1 || closes > 1 || opens != closes || (pieces && !stamped) ||
      (!pieces && stamped) || two_stamps(text)) {
    bad(n, "torn line, pieces of more than one line: " + quoted(text));
  }
  if (stamped && (text.size() == status_width || text.size() == traveler_width)) {
    bad(n, "the bar is not in column 32: " + quoted(text));
  }
  if (stamped) {
    bad(n, "wrong width: " + std::to_string(text.size()) + " characters (a status line has " +
               std::to_string(status_width) + ", a traveler line " +
               std::to_string(traveler_width) + "): " + quoted(text));
  }
  // What gets this far has neither a stamp nor a bar or bracket, so nothing suggests which kind of
  // line was meant.
  if (text.empty()) bad(n, "an empty line");
  bad(n, "not a line of the table: " + quoted(text));
}

// How many times `c` is in `text`, counted up to two: every line read
// passes here, and memchr finds the few bytes looked for at once.
int up_to_two(std::string_view text, char c) noexcept {
  const std::size_t first = text.find(c);
  if (first == std::string_view::npos) return 0;
  return text.find(c, first + 1) == std::string_view::npos ? 1 : 2;
}

// The line as the table writes it, or a traveler line with its trailing
// blanks trimmed (when `trimmed` allows it); the errors of parse_line but for
// carriage returns and shifted lines.
line_t parse_exact(std::string_view text, long n, trimmed_t trimmed) {
  // Sets only the header number. The kind stays at line_t's default, which has to be the header
  // kind for take to pass the line to take_header.
  if (text == header_1 || text == header_2) {
    line_t line;
    line.header = text == header_1 ? 1 : 2;
    return line;
  }
  // Only whether there are none, one or more matters here (refuse counts them all).
  const int bars = up_to_two(text, '|');
  const int opens = up_to_two(text, '[');
  const int closes = up_to_two(text, ']');
  // The length is tested before the index, as a short line may end before the bar's column.
  const bool bar_in_place = bars == 1 && text.size() > bar_column && text[bar_column] == '|';
  if (bar_in_place && opens == closes && opens <= 1) {
    if (text.size() == status_width && opens == 1) return parse_status(text, n);
    if (text.size() == traveler_width && opens == 0) return parse_traveler(text, n);
    // Only a line trimmed completely is padded back. One that still ends in a blank has lost just
    // some of its columns and goes on to refuse.
    if (trimmed == trimmed_t::accepted && opens == 0 && text.size() > status_width &&
        text.size() < traveler_width && text.back() != ' ') {
      // Trailing blanks removed (an editor, a terminal copy): they were blanks.
      std::string whole(text);
      whole.resize(traveler_width, ' ');
      return parse_traveler(whole, n);
    }
  }
  refuse(text, n);
}

// Asks by trying: any exception means no, and the line number 0 never reaches a message.
// parse_line needs it only after a refusal, so sound lines do not pay for these exceptions.
bool parses(std::string_view text, trimmed_t trimmed) noexcept {
  try {
    (void)parse_exact(text, 0, trimmed);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

line_t parse_line(std::string_view text, long line_number, trimmed_t trimmed) {
  const long n = line_number;
  // Tested first, because the extra character would otherwise be reported as a wrong width, which
  // hides the real cause.
  if (!text.empty() && text.back() == '\r') {
    bad(n,
        "a carriage return ends the line (the table's lines end in a line feed alone; was it "
        "saved with CRLF line ends?): " +
            quoted(text));
  }
  try {
    return parse_exact(text, n, trimmed);
  } catch (const table_error_t&) {
    // A whole line of the table, moved a few columns: say so rather than
    // calling it torn or of another width.
    constexpr std::size_t most = 8;
    // Tries the smallest shift first, and for each one to the right before the left. A status line
    // with two extra blanks in front still fails at k = 1; at k = 2, dropping two blanks gives a
    // line that parses, so the message says 2 columns to the right.
    for (std::size_t k = 1; k <= most; ++k) {
      const bool right =
          text.size() > k && text.find_first_not_of(' ') >= k && parses(text.substr(k), trimmed);
      const bool left = !right && parses(std::string(k, ' ') + std::string(text), trimmed);
      if (right || left) {
        bad(n, "wrong width: " + std::to_string(text.size()) + " characters, a line of the " +
                   "table moved " + std::to_string(k) + (k == 1 ? " column" : " columns") +
                   (right ? " to the right: " : " to the left: ") + quoted(text));
      }
    }
    // No shift explains the line, so the first refusal goes out unchanged. The exceptions
    // swallowed inside parses are over by now, so this rethrows the one caught here.
    throw;
  }
}

// ---------------------------------------------------------------- the reader

void table_reader_t::fail(const std::string& reason) {
  // Uses lines_ as it stands, so the line being taken must already be counted. Keeping the error
  // makes the reader refuse everything after it.
  error_.emplace(lines_, reason);
  throw *error_;
}

void table_reader_t::take(std::string_view text) {
  if (error_) throw *error_;
  line_t line;
  try {
    // The line is counted only in the other take, hence the + 1 here.
    line = parse_line(text, lines_ + 1, trimmed_);
  } catch (const table_error_t& e) {
    error_ = e;
    throw;
  }
  take(line);
}

void table_reader_t::take(const line_t& line) {
  if (error_) throw *error_;
  // Counted before any check, so that fail names this line and the header checks see 1 and 2 for
  // the first two lines.
  ++lines_;
  events_.clear();
  switch (line.kind) {
    case line_kind_t::header:
      take_header(line);
      return;
    case line_kind_t::status:
    case line_kind_t::traveler:
      if (lines_ <= 2) {
        fail(std::string("the table begins with its two header lines; this is not the ") +
             (lines_ == 1 ? "first" : "second"));
      }
      // Equal stamps are fine, since several things may happen within one second.
      if (line.stamp < stamp_) {
        fail("stamps go backwards: " + std::to_string(line.stamp) + " after " +
             std::to_string(stamp_));
      }
      stamp_ = line.stamp;
      if (line.kind == line_kind_t::status) {
        take_status(line);
      } else {
        take_traveler(line);
      }
      return;
  }
}

void table_reader_t::take_header(const line_t& line) {
  if (lines_ > 2) fail("a header line inside the table");
  // Catches both the second header coming first and the first header given twice.
  if (line.header != lines_) {
    fail(std::string("the header lines out of order; this is the ") +
         (line.header == 1 ? "first" : "second"));
  }
}

// Works out who boarded at the last call. Those riding after its alightings must all be in the
// next list, and whoever is new there boarded at that call: with 2 riding and 2 and 5 listed, 5
// boarded; with only 5 listed, 2 is missing and the table is refused. last_call_ must still be the
// earlier call here.
void table_reader_t::settle_last_call(const line_t& next) {
  const traveler_set_t stayed = riding();
  const traveler_set_t lost = stayed - next.aboard;
  // Travelers due at the last call were already set to staying when it was taken, so anyone
  // missing now got off before the end of the trip.
  if (!lost.empty()) {
    const traveler_number_t t = *lost.begin();
    fail("traveler " + std::to_string(t) + " left the train at " +
         std::string(station_name(last_call_->station)) + ", short of " +
         std::string(station_name(travelers_[static_cast<std::size_t>(t)].to)));
  }
  const traveler_set_t boarded = next.aboard - stayed;
  for (const traveler_number_t t : boarded) {
    const auto& s = travelers_[static_cast<std::size_t>(t)];
    if (s.where != where_t::waiting || s.station != last_call_->station) {
      fail("traveler " + std::to_string(t) + " is aboard but was not waiting at " +
           std::string(station_name(last_call_->station)) + " when the train called at " +
           std::to_string(last_call_->stamp));
    }
  }
  const bool left_full = next.aboard.size() == capacity.value();
  // pending returns its own list in order of arrival, so changing the states inside the loop does
  // not disturb it, and the events come out in that order.
  for (const traveler_number_t t : pending()) {
    auto& s = travelers_[static_cast<std::size_t>(t)];
    event_t e;
    e.traveler = t;
    e.call = *last_call_;
    e.stamp = last_call_->stamp;
    if (boarded.contains(t)) {
      e.kind = event_kind_t::boarded;
      s.where = where_t::riding;
      s.since = last_call_->stamp;
      s.left_behind = 0;
    } else if (left_full && s.wait_order < last_call_->line_number) {
      e.kind = event_kind_t::left_behind;
      ++s.left_behind;
    } else {
      continue;  // came to the station as the train called: it waits on, not left behind
    }
    events_.push_back(e);
  }
}

void table_reader_t::take_status(const line_t& line) {
  if (last_call_) {
    const address_t due = next_station(last_call_->station);
    if (line.station != due) {
      fail("the train calls at " + std::string(station_name(line.station)) + " after " +
           std::string(station_name(last_call_->station)) + "; its next call is at " +
           std::string(station_name(due)));
    }
    // Has to come before last_call_ is replaced and before anyone alights, because it needs the
    // state as the last call left it. Its events therefore precede the new call's event and carry
    // the earlier call's stamp.
    settle_last_call(line);
  } else {
    if (line.station != address_t::VERONA) {
      fail("the train's first call is at " + std::string(station_name(line.station)) +
           ", not VERONA");
    }
    // Nobody can have boarded before the first call, and settle_last_call, which would notice
    // them, is not run for it.
    if (!line.aboard.empty()) {
      fail("travelers aboard at the train's first call: [" + line.aboard.image() + " ]");
    }
  }
  call_t call;
  call.number = last_call_ ? last_call_->number + 1 : 1;
  call.line_number = lines_;
  call.stamp = line.stamp;
  call.station = line.station;
  call.aboard = line.aboard;
  last_call_ = call;
  event_t e;
  e.kind = event_kind_t::call;
  e.call = call;
  e.stamp = call.stamp;
  events_.push_back(e);
  // The list shows who is aboard on arrival, so it still includes those whose trip ends here.
  // After settle_last_call everyone in it is riding and has a valid destination.
  for (const traveler_number_t t : line.aboard) {
    auto& s = travelers_[static_cast<std::size_t>(t)];
    if (s.to != line.station) continue;
    s.where = where_t::staying;
    s.station = line.station;
    s.since = line.stamp;
    // Reuses the call's event, so an alighting carries the same call and stamp.
    e.kind = event_kind_t::alighted;
    e.traveler = t;
    events_.push_back(e);
  }
}

// A traveler goes from waiting to riding to staying and back to waiting. Only this line opens a
// wait, and it is accepted from a traveler not seen before or one staying at a station.
void table_reader_t::take_traveler(const line_t& line) {
  const traveler_number_t t = line.traveler;
  auto& s = travelers_[static_cast<std::size_t>(t)];
  // Named only in a message: most lines are right.
  const auto who = [t] { return "traveler " + std::to_string(t); };
  if (line.station == line.to) {
    fail(who() + "'s trip starts and ends at " + std::string(station_name(line.to)));
  }
  switch (s.where) {
    case where_t::unknown:
      // The first trip fixes both ends for good; later trips are checked against them.
      s.home = line.station;
      s.work = line.to;
      break;
    case where_t::waiting:
      // fail always throws, so control does not run on into the next case.
      fail(who() + " starts a trip while waiting at " + std::string(station_name(s.station)));
    case where_t::riding:
      fail(who() + " starts a trip while aboard the train");
    case where_t::staying: {
      if (line.station != s.station) {
        fail(who() + " starts from " + std::string(station_name(line.station)) + " but stays at " +
             std::string(station_name(s.station)));
      }
      // Trips alternate between the two ends: from work the only way is home, and from home the
      // only way is to work.
      const address_t back = line.station == s.work ? *s.home : *s.work;
      if (line.to != back) {
        fail(who() + " is bound for " + std::string(station_name(line.to)) + "; its trip from " +
             std::string(station_name(line.station)) + " goes to " +
             std::string(station_name(back)));
      }
      break;
    }
  }
  s.where = where_t::waiting;
  s.station = line.station;
  s.to = line.to;
  s.since = line.stamp;
  // The line number serves as the order of arrival. No two lines share one, so the order is clear
  // even when stamps are equal.
  s.wait_order = lines_;
  s.left_behind = 0;
  event_t e;
  e.kind = event_kind_t::wait_begins;
  e.traveler = t;
  e.station = line.station;
  e.to = line.to;
  e.stamp = line.stamp;
  events_.push_back(e);
}

// Folds the sign into the lowest bit so that small negative numbers stay short, then writes 7 bits
// at a time, lowest first, with the top bit set on all bytes but the last. So -1 becomes 1, the
// byte 01, and 150 becomes 300, the bytes AC 02. Each number marks its own end, so numbers written
// one after another cannot run together.
void append_key_number(std::string& out, std::int64_t v) {
  auto u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  while (u >= 0x80) {
    out += static_cast<char>((u & 0x7f) | 0x80);
    u >>= 7;
  }
  out += static_cast<char>(u);
}

table_reader_t table_reader_t::copy() const {
  table_reader_t c(*this);
  c.events_.clear();  // the last line's, read at once; a copy kept for long holds none
  c.events_.shrink_to_fit();
  return c;
}

// Describes the reader's state in a fixed order of numbers. An error counts only as present or
// not, without its text, and the flag before the last call tells whether that call's fields
// follow.
void table_reader_t::append_key(std::string& out) const {
  const auto put = [&out](std::int64_t v) { append_key_number(out, v); };
  const auto put_set = [&put](traveler_set_t set) {
    std::int64_t bits = 0;
    // Traveler t is bit t, so travelers 1 and 3 give 2 + 8 = 10.
    for (const traveler_number_t t : set) bits |= std::int64_t{1} << t;
    put(bits);
  };
  put(error_ ? 1 : 0);
  put(static_cast<std::int64_t>(trimmed_));
  put(std::min<long>(lines_, 3));  // header lines are told apart up to the third line
  put(stamp_);
  put(last_call_ ? 1 : 0);
  if (last_call_) {
    put(last_call_->number);
    put(last_call_->stamp);
    put(static_cast<std::int64_t>(last_call_->station));
    put_set(last_call_->aboard);
  }
  for (std::size_t i = 1; i < travelers_.size(); ++i) {
    const traveler_state_t& t = travelers_[i];
    put(static_cast<std::int64_t>(t.where));
    put(static_cast<std::int64_t>(t.station));
    put(static_cast<std::int64_t>(t.to));
    put(t.since);
    // Of the order of arrival only what is ever read: the order among those
    // waiting at one station, and whether one came before the last call.
    long ahead = 0;
    if (t.where == where_t::waiting) {
      for (std::size_t j = 1; j < travelers_.size(); ++j) {
        const traveler_state_t& o = travelers_[j];
        if (o.where == where_t::waiting && o.station == t.station && o.wait_order < t.wait_order) {
          ++ahead;
        }
      }
    }
    put(ahead);
    // The same comparison by which settle_last_call decides whether a traveler can be left behind.
    put(t.where == where_t::waiting && last_call_ && t.wait_order < last_call_->line_number ? 1
                                                                                            : 0);
    put(t.left_behind);
    put(t.home ? static_cast<std::int64_t>(*t.home) : -1);
    put(t.work ? static_cast<std::int64_t>(*t.work) : -1);
  }
}

// Two header lines alone make a complete table. The errors name the first line that is absent.
// Boardings at the last call stay undecided, as no further status line shows them.
void table_reader_t::finish() {
  if (error_) throw *error_;
  if (lines_ == 0) {
    error_.emplace(1, "empty input, no table");
    throw *error_;
  }
  if (lines_ == 1) {
    error_.emplace(2, "the table ends after its first header line");
    throw *error_;
  }
}

// Once a status line is taken, this no longer includes those who alighted at it, nor yet those who
// board there.
traveler_set_t table_reader_t::riding() const noexcept {
  traveler_set_t out;
  for (traveler_number_t t = 1; t <= population; ++t) {
    if (travelers_[static_cast<std::size_t>(t)].where == where_t::riding) out.insert(t);
  }
  return out;
}

// Places free at the last call after its alightings, before any boarding there is known.
int table_reader_t::free_places() const noexcept { return capacity.value() - riding().size(); }

// Those who may still board at the last call, including travelers who came to the station after
// the train called.
std::vector<traveler_number_t> table_reader_t::pending() const {
  if (!last_call_) return {};
  return waiting(last_call_->station);
}

std::vector<traveler_number_t> table_reader_t::waiting(address_t station) const {
  std::vector<traveler_number_t> out;
  for (traveler_number_t t = 1; t <= population; ++t) {
    const auto& s = travelers_[static_cast<std::size_t>(t)];
    if (s.where == where_t::waiting && s.station == station) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [this](traveler_number_t a, traveler_number_t b) {
    return travelers_[static_cast<std::size_t>(a)].wait_order <
           travelers_[static_cast<std::size_t>(b)].wait_order;
  });
  return out;
}

// A traveler without a line so far is unknown, not staying, and so appears at no station.
traveler_set_t table_reader_t::staying(address_t station) const {
  traveler_set_t out;
  for (traveler_number_t t = 1; t <= population; ++t) {
    const auto& s = travelers_[static_cast<std::size_t>(t)];
    if (s.where == where_t::staying && s.station == station) out.insert(t);
  }
  return out;
}

const traveler_state_t& table_reader_t::traveler(traveler_number_t n) const {
  // Slot 0 exists but stands for no traveler, so it is refused along with numbers past the end.
  if (n < 1 || n > population) throw std::out_of_range("traveler number out of 1 to 8");
  return travelers_[static_cast<std::size_t>(n)];
}

// ------------------------------------------------------------------- input

void line_splitter_t::append(std::string_view bytes) {
  // Drops the lines already handed out. This moves the buffer, so views returned by next must not
  // be used after an append.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string_view> line_splitter_t::next() {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  const auto feed = rest.find('\n');
  if (feed == std::string_view::npos) {
    // An unfinished line waits for more bytes, but only up to `longest`. Beyond that it is handed
    // out in pieces, so input without line feeds cannot make the buffer grow without end.
    if (rest.size() <= longest) return std::nullopt;
    start_ += longest;
    return rest.substr(0, longest);
  }
  start_ += feed + 1;
  return rest.substr(0, feed);
}

std::size_t read_some(std::istream& in, char* buffer, std::size_t size) {
  if (size == 0) return 0;
  // One byte waits for the input; then whatever the stream already holds.
  in.read(buffer, 1);
  if (in.gcount() == 0) {
    // A failed read at the end of the input is the normal finish and gives 0; any other failure
    // throws, so that it is not taken for the end.
    if (in.bad() || !in.eof()) throw std::runtime_error("reading the table failed");
    return 0;
  }
  // Takes only what is already buffered and does not wait, so a table still being written is
  // passed on as it arrives. With nothing buffered the result is the single byte.
  const auto more = in.readsome(buffer + 1, static_cast<std::streamsize>(size - 1));
  if (in.bad()) throw std::runtime_error("reading the table failed");
  return 1 + static_cast<std::size_t>(more);
}

void read_table(std::istream& in, table_reader_t& reader,
                const std::function<void(const table_reader_t&)>& after_line) {
  line_splitter_t lines;
  std::array<char, 1 << 16> chunk{};
  while (const std::size_t got = read_some(in, chunk.data(), chunk.size())) {
    lines.append(std::string_view(chunk.data(), got));
    // Each view is used up before the next append invalidates it.
    while (const auto line = lines.next()) {
      reader.take(*line);
      // Runs after each accepted line, while the reader's events are still those of that line. It
      // is not called for a refused line, since take throws first.
      if (after_line) after_line(reader);
    }
  }
  reader.finish();
}

}  // namespace railroad::table
