// The one reader of the table that the program writes: it parses the table a
// line at a time and derives from it, and from nothing else, the state of the
// line after each line (the train's last call, who is aboard, who waits where
// in order of arrival, who stays where) and the events that line made known.
//
// Streaming: a table_reader_t holds a fixed amount of state however long the
// table is; what a caller keeps of the events is the caller's business.
//
// Boarding is known one call late. A status line lists the travelers aboard as
// the train arrives, before anyone gets off or on; so who got on at a call is
// known only from the next status line: a traveler boards at the call after
// which it is first listed aboard. A traveler listed aboard and bound for the
// station of the call gets off there, and that is known at once.
//
// Errors: every call that takes input throws table_error_t, whose what() is
// "line N: <reason>"; after an error the reader is spent (further calls throw
// the same error again).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "railroad.hpp"

namespace railroad::table {

// Whole seconds since start-up, as a stamp shows them (0 to 86 400).
using stamp_t = std::int32_t;
inline constexpr stamp_t last_stamp = 86'400;

// A traveler's number, 1 to 8 (`population`).
using traveler_number_t = int;

// The station's name without its trailing spaces ("PADOVA").
[[nodiscard]] std::string_view station_name(address_t station) noexcept;
// The station after `station` in running order; VERONA after VENEZIA.
[[nodiscard]] address_t next_station(address_t station) noexcept;

// The running time from the train's call at `leaving` to its next call, in
// whole seconds (VENEZIA: the run back to VERONA); and the running time from
// VERONA to `station` (0, 3, 10, 14, 16). One circuit is circuit_seconds.
[[nodiscard]] stamp_t running_seconds(address_t leaving) noexcept;
[[nodiscard]] stamp_t offset_seconds(address_t station) noexcept;
inline constexpr stamp_t circuit_seconds = 32;

// A set of travelers, iterated in ascending number.
class traveler_set_t {
 public:
  constexpr traveler_set_t() noexcept = default;
  [[nodiscard]] constexpr bool contains(traveler_number_t n) const noexcept {
    return valid(n) && (bits_ & bit(n)) != 0;
  }
  // Numbers outside 1 to 8 are ignored.
  constexpr void insert(traveler_number_t n) noexcept {
    if (valid(n)) bits_ = static_cast<std::uint16_t>(bits_ | bit(n));
  }
  constexpr void erase(traveler_number_t n) noexcept {
    if (valid(n)) bits_ = static_cast<std::uint16_t>(bits_ & ~bit(n));
  }
  [[nodiscard]] int size() const noexcept;
  [[nodiscard]] constexpr bool empty() const noexcept { return bits_ == 0; }
  [[nodiscard]] constexpr traveler_set_t operator-(traveler_set_t other) const noexcept {
    return traveler_set_t(static_cast<std::uint16_t>(bits_ & ~other.bits_));
  }
  [[nodiscard]] constexpr traveler_set_t operator&(traveler_set_t other) const noexcept {
    return traveler_set_t(static_cast<std::uint16_t>(bits_ & other.bits_));
  }
  [[nodiscard]] constexpr traveler_set_t operator|(traveler_set_t other) const noexcept {
    return traveler_set_t(static_cast<std::uint16_t>(bits_ | other.bits_));
  }
  friend constexpr bool operator==(traveler_set_t, traveler_set_t) noexcept = default;

  class iterator_t {
   public:
    using value_type = traveler_number_t;
    using difference_type = std::ptrdiff_t;
    constexpr iterator_t() noexcept = default;
    [[nodiscard]] constexpr traveler_number_t operator*() const noexcept { return n_; }
    constexpr iterator_t& operator++() noexcept {
      n_ = first_from(bits_, n_ + 1);
      return *this;
    }
    constexpr iterator_t operator++(int) noexcept {
      iterator_t before = *this;
      ++*this;
      return before;
    }
    friend constexpr bool operator==(iterator_t a, iterator_t b) noexcept { return a.n_ == b.n_; }

   private:
    friend class traveler_set_t;
    constexpr iterator_t(std::uint16_t bits, traveler_number_t n) noexcept : bits_(bits), n_(n) {}
    std::uint16_t bits_ = 0;
    traveler_number_t n_ = population + 1;
  };
  [[nodiscard]] constexpr iterator_t begin() const noexcept {
    return {bits_, first_from(bits_, 1)};
  }
  [[nodiscard]] constexpr iterator_t end() const noexcept { return {bits_, population + 1}; }

  // " 1 6", as a status line lists them; empty for nobody.
  [[nodiscard]] std::string image() const;

 private:
  constexpr explicit traveler_set_t(std::uint16_t bits) noexcept : bits_(bits) {}
  static constexpr bool valid(traveler_number_t n) noexcept { return n >= 1 && n <= population; }
  static constexpr std::uint16_t bit(traveler_number_t n) noexcept {
    return static_cast<std::uint16_t>(1U << static_cast<unsigned>(n));
  }
  static constexpr traveler_number_t first_from(std::uint16_t bits, traveler_number_t n) noexcept {
    while (n <= population && (bits & bit(n)) == 0) ++n;
    return n;
  }
  std::uint16_t bits_ = 0;
};

// ---------------------------------------------------------------- one line

enum class line_kind_t : std::uint8_t { header, status, traveler };

// One line of the table, parsed. Fields that a kind does not have are zero.
struct line_t {
  line_kind_t kind = line_kind_t::header;
  int header = 0;  // 1 or 2 for a header line
  stamp_t stamp = 0;
  address_t station = address_t::VERONA;  // status: the call; traveler: from
  traveler_set_t aboard;                  // status: listed aboard
  traveler_number_t traveler = 0;         // traveler line
  address_t to = address_t::VERONA;       // traveler line
};

// An error in the table: what() is "line N: <reason>".
class table_error_t : public std::runtime_error {
 public:
  table_error_t(long line_number, const std::string& reason);
  [[nodiscard]] long line_number() const noexcept { return line_number_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

 private:
  long line_number_;
  std::string reason_;
};

// Whether a traveler line whose trailing blanks were trimmed (by an editor,
// a terminal copy) is taken as the line it was. The tools take it; the checks
// of the program's own output do not, as the program never trims.
enum class trimmed_t : std::uint8_t { accepted, refused };

// Parses `text`, one line without its line feed, as the line numbered
// `line_number` (1 for the first). Checks only the line itself: its width,
// its fields and their columns. Throws table_error_t: a carriage return at
// its end, a line of the table moved by some columns, a torn line (pieces of
// two lines), a line of other text, a wrong width, a field that is not one
// the table writes.
[[nodiscard]] line_t parse_line(std::string_view text, long line_number,
                                trimmed_t trimmed = trimmed_t::accepted);

// -------------------------------------------------------- state of the line

// One call of the train, as its status line tells it.
struct call_t {
  long number = 0;  // 1 for the first call of the table
  long line_number = 0;
  stamp_t stamp = 0;
  address_t station = address_t::VERONA;
  traveler_set_t aboard;  // as the train arrives, before anyone gets off or on
};

// What a line made known. A status line brings, in this order: the boarded and
// left_behind events of the call before it (in the waiters' order of arrival),
// then its own call, then the alighted events of that call. A traveler line
// brings its wait_begins. At the end of the input the last call's boarding is
// never known: its waiters are still pending().
enum class event_kind_t : std::uint8_t {
  call,         // the train calls: `call`
  wait_begins,  // `traveler` starts waiting at `station` for `to`, at `stamp`
  boarded,      // `traveler` got on at `call` (known one status line later)
  left_behind,  // `traveler` waited at `call` and the train left full without it
  alighted,     // `traveler` gets off at `call`
};

struct event_t {
  event_kind_t kind = event_kind_t::call;
  traveler_number_t traveler = 0;         // 0 for a call
  call_t call;                            // call, boarded, left_behind, alighted
  address_t station = address_t::VERONA;  // wait_begins
  address_t to = address_t::VERONA;       // wait_begins
  stamp_t stamp = 0;  // the event's time: the call's stamp, or the traveler line's
};

// Where a traveler is, as far as the table has told.
enum class where_t : std::uint8_t {
  unknown,  // no traveler line of it yet
  waiting,  // at `station`, bound for `to`, since `since`
  riding,   // aboard since the call `since` (a boarding known from a later status line)
  staying,  // at `station` since it got off there at `since`, until its next trip
};

struct traveler_state_t {
  where_t where = where_t::unknown;
  address_t station = address_t::VERONA;  // waiting or staying: where; riding: boarded at
  address_t to = address_t::VERONA;       // waiting or riding: bound for
  stamp_t since = 0;
  long wait_order = 0;  // waiting: the line number of its traveler line (order of arrival)
  int left_behind = 0;  // waiting: calls of this wait that left full without it
  std::optional<address_t> home;  // from its first traveler line
  std::optional<address_t> work;
};

// The incremental reader. Feed it the table's lines in order; after each, the
// state below is that of the line after that line, and events() what the line
// made known, in the order they happened.
//
// Besides the line's own form, take() checks what a line says against what
// came before, and throws table_error_t when it cannot be: header lines out of
// place, stamps going backwards, calls out of running order, a list aboard
// that gains someone who was not waiting at the last call or loses someone
// short of their destination, more than four aboard, a trip that does not
// start where the traveler stays.
// Appends `v` to a key in as few bytes as it needs (seven bits a byte, the
// sign folded into the lowest): a sequence of numbers so appended reads back
// one way only, so two keys are equal exactly when their numbers are.
void append_key_number(std::string& out, std::int64_t v);
// Room to reserve for a key of a table reader's state: enough for most.
inline constexpr std::size_t key_room = 256;

class table_reader_t {
 public:
  table_reader_t() = default;
  explicit table_reader_t(trimmed_t trimmed) noexcept : trimmed_(trimmed) {}
  table_reader_t& operator=(const table_reader_t&) = delete;
  table_reader_t(table_reader_t&&) noexcept = default;

  // A reader that has read what this one has, to read on apart from it;
  // its events() are empty until it takes a line.
  [[nodiscard]] table_reader_t copy() const;
  // Appends to `out` what decides how this reader takes whatever follows:
  // two readers with equal keys accept and refuse the same lines, and give
  // the same events and state, but for line numbers (kept only as far as
  // their order is read: of those waiting at one station, and of each
  // against the last call; and in the reasons given).
  void append_key(std::string& out) const;

  // Takes the next whole line, without its line feed.
  void take(std::string_view text);
  // Takes the next line, already parsed (as parse_line(text, lines_read() + 1)).
  void take(const line_t& line);
  // The end of the input: throws when the table has not begun (empty input,
  // or input that ends before its two header lines). A line cut short by a
  // stopped writer is the caller's to drop (line_splitter_t and read_table do).
  void finish();

  // Lines taken so far; the next line is number lines_read() + 1.
  [[nodiscard]] long lines_read() const noexcept { return lines_; }
  // What the last line taken made known.
  [[nodiscard]] const std::vector<event_t>& events() const noexcept { return events_; }
  // The last stamp read (0 before the first stamped line).
  [[nodiscard]] stamp_t stamp() const noexcept { return stamp_; }

  // The train's last call, if it has called yet.
  [[nodiscard]] const std::optional<call_t>& last_call() const noexcept { return last_call_; }
  // Certainly aboard as the train leaves its last call: listed as it arrived
  // there and not bound for it. Those who may have got on there are pending().
  [[nodiscard]] traveler_set_t riding() const noexcept;
  // Waiting at the station of the last call, in order of arrival: they may
  // have got on there (up to the free places); the next status line tells.
  [[nodiscard]] std::vector<traveler_number_t> pending() const;
  // Places left after riding() at the last call: pending() travelers may have
  // taken up to this many.
  [[nodiscard]] int free_places() const noexcept;
  // Waiting at `station`, in order of arrival (pending ones included).
  [[nodiscard]] std::vector<traveler_number_t> waiting(address_t station) const;
  // Staying at `station` after getting off there, until their next trip.
  [[nodiscard]] traveler_set_t staying(address_t station) const;
  [[nodiscard]] const traveler_state_t& traveler(traveler_number_t n) const;

 private:
  [[noreturn]] void fail(const std::string& reason);
  void take_header(const line_t& line);
  void take_status(const line_t& line);
  void take_traveler(const line_t& line);
  void settle_last_call(const line_t& next);
  table_reader_t(const table_reader_t&) = default;  // copy()

  trimmed_t trimmed_ = trimmed_t::accepted;
  long lines_ = 0;
  stamp_t stamp_ = 0;
  std::optional<call_t> last_call_;
  std::array<traveler_state_t, population + 1> travelers_{};  // [0] unused
  std::vector<event_t> events_;
  std::optional<table_error_t> error_;
};

// ------------------------------------------------------------------ input

// Hands each whole line of `text` to `each` (without its line feed), for a
// reader fed the table in pieces that may cut a line: the start of a line
// cut short waits in `partial` until its end comes (copied only then). Stops
// at the first line `each` refuses (returns false): false then.
template <typename each_t>
bool take_lines(std::string& partial, std::string_view text, const each_t& each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      partial.append(text);
      return true;
    }
    bool going = true;
    if (partial.empty()) {
      going = each(text.substr(0, end));
    } else {
      partial.append(text.substr(0, end));
      going = each(std::string_view(partial));
      partial.clear();
    }
    if (!going) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

// Cuts a stream of bytes into whole lines. A line longer than any line of the
// table is handed on once it passes `longest` bytes, so memory stays bounded
// and the reader reports it as a line of wrong width.
class line_splitter_t {
 public:
  static constexpr std::size_t longest = 256;

  // Appends bytes read from the input.
  void append(std::string_view bytes);
  // The next whole line, without its line feed; valid until the next call of
  // append() or next(). Empty optional when no whole line is buffered.
  [[nodiscard]] std::optional<std::string_view> next();
  // Bytes after the last line feed: at the end of the input, a line cut short.
  [[nodiscard]] bool has_partial() const noexcept { return buffer_.size() > start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Reads what `in` has: waits for one byte, then takes what the stream holds
// already, up to `size` bytes; so lines of a live writer come as they are
// written. 0 at the end of the input; throws std::runtime_error when reading
// fails.
[[nodiscard]] std::size_t read_some(std::istream& in, char* buffer, std::size_t size);

// Reads the whole of `in` through `reader` (with read_some), calling `after_line` after each
// line taken (with the reader, whose events() are that line's), then
// finish(). A last line without its line feed is dropped. Throws
// table_error_t, or std::runtime_error when reading fails.
void read_table(std::istream& in, table_reader_t& reader,
                const std::function<void(const table_reader_t&)>& after_line);

}  // namespace railroad::table
