#include "check/system_program.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check/invariants.hpp"
#include "check/table_rules.hpp"
#include "railroad-travelers.hpp"
#include "railroad.hpp"
#include "startup.hpp"
#include "table/table.hpp"

namespace railroad::check {
namespace {

[[noreturn]] void system_body() { run(); }

const char* system_end_check(std::string_view table) noexcept {
  // Once per run, at its end: the message of a bad table may allocate.
  static std::string why;
  try {
    return check_table_and_rules(table, system_rules(), why) ? nullptr : why.c_str();
  } catch (...) {
    return "the table could not be checked";
  }
}

// The end check read as the tables are written (explore_states).
class system_checker_t final : public explore::table_checker_t {
 public:
  system_checker_t() : reader_(system_rules()) {}
  explicit system_checker_t(table_and_rules_reader_t reader) : reader_(std::move(reader)) {}

  [[nodiscard]] std::unique_ptr<explore::table_checker_t> copy() const override {
    return std::make_unique<system_checker_t>(reader_.copy());
  }
  [[nodiscard]] bool take(std::string_view lines) override { return reader_.take(lines); }
  [[nodiscard]] bool finish() override { return reader_.finish(); }
  [[nodiscard]] const std::string& why() const noexcept override { return reader_.error(); }
  [[nodiscard]] std::string key() const override { return reader_.key(); }

 private:
  table_and_rules_reader_t reader_;
};

std::unique_ptr<explore::table_checker_t> system_checker() {
  return std::make_unique<system_checker_t>();
}

// Whether threads may run late in this run (set_lateness).
bool late_run = false;

void set_lateness(time_span_t late) noexcept {
  late_run = late >= time_span_t::from_nanoseconds(0);
  set_system_lateness(late.nanoseconds());
}

// With late threads the outcome also names who was left at a first call:
// settled once the first call at every station is over, at the call after
// the first circuit's last.
bool outcome_settled(std::string_view table) {
  if (!late_run) return padova_settled(table);
  table::table_reader_t reader;
  std::size_t calls = 0;
  try {
    while (!table.empty() && calls <= station_count) {
      const std::size_t end = table.find('\n');
      if (end == std::string_view::npos) break;
      reader.take(table.substr(0, end));
      table.remove_prefix(end + 1);
      for (const table::event_t& e : reader.events()) {
        calls += e.kind == table::event_kind_t::call ? 1 : 0;
      }
    }
  } catch (const table::table_error_t&) {
    return false;
  }
  return calls > station_count;
}

void write_outcome(const std::string& text, char* out, std::size_t size) noexcept {
  std::size_t i = 0;
  for (; i < text.size() && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

void outcome_of_system(std::string_view table, char* out, std::size_t size) noexcept {
  std::string text;
  try {
    text = padova_boarders(table);
    if (late_run) {
      text = (text.empty() ? std::string("-") : text) +
             "; left at first call: " + left_at_first_call(table);
    }
  } catch (...) {
    text.clear();
  }
  write_outcome(text, out, size);
}

}  // namespace

sim::replay_program_t replay_program() noexcept {
  sim::replay_program_t p;
  p.body = system_body;
  p.threads = system_threads;
  p.check_step = check_system_invariants;
  p.check_end = system_end_check;
  p.lateness = set_lateness;
  return p;
}

namespace {
// The end check and the outcome in one reading (below).
const char* system_end_of_run(std::string_view table, bool check, char* out,
                              std::size_t size) noexcept;
}  // namespace

explore::program_t explore_program() noexcept {
  explore::program_t p;
  p.check_step = check_system_invariants;
  p.check_after = check_system_invariants_after;
  p.check_end = system_end_check;
  p.table_checker = system_checker;
  p.outcome = outcome_of_system;
  p.end_of_run = system_end_of_run;
  p.lateness = set_lateness;
  return p;
}

namespace {
// outcome_settled and outcome_of_system read as the table is written (below).
std::unique_ptr<explore::outcome_reader_t> system_outcome_reader();
}  // namespace

explore::explored_program_t explored_system() noexcept {
  explore::explored_program_t p;
  p.program = explore_program();
  p.outcome_title = outcome_title;
  p.outcome_settled = outcome_settled;
  p.outcome_reader = system_outcome_reader;
  p.longest = concurrency::milliseconds(longest_explored_ms);
  p.longest_fine_steps = concurrency::milliseconds(longest_explored_fine_ms);
  return p;
}

namespace {

// What the table says of the first call at PADOVA: its number, and who
// boarded there once the next status line has told it.
struct padova_call_t {
  std::optional<long> number;
  std::optional<table::traveler_set_t> boarded;

  void take(const std::vector<table::event_t>& events) {
    for (const table::event_t& e : events) {
      const bool call = e.kind == table::event_kind_t::call;
      if (call && !number && e.call.station == address_t::PADOVA) number = e.call.number;
      if (!number) continue;
      if (call && e.call.number == *number + 1 && !boarded) boarded.emplace();
      if (e.kind == table::event_kind_t::boarded && e.call.number == *number) {
        if (!boarded) boarded.emplace();
        boarded->insert(e.traveler);
      }
    }
  }
};

// Reads whole lines of `table` until who boarded at the first call at PADOVA
// is known or the lines run out; false for a table the reader refuses.
bool read_padova(std::string_view table, table::table_reader_t& reader, padova_call_t& padova) {
  try {
    while (!table.empty() && !padova.boarded) {
      const std::size_t end = table.find('\n');
      if (end == std::string_view::npos) break;  // a line cut short
      reader.take(table.substr(0, end));
      table.remove_prefix(end + 1);
      padova.take(reader.events());
    }
  } catch (const table::table_error_t&) {
    return false;
  }
  return true;
}

}  // namespace

bool padova_settled(std::string_view table) {
  table::table_reader_t reader;
  padova_call_t padova;
  return read_padova(table, reader, padova) && padova.boarded.has_value();
}

namespace {

// Who boarded at the first call at PADOVA, as padova_boarders gives it, once
// the table is read: `aboard_last` is who was aboard at the table's last call
// (for a table that ends before the call after PADOVA's).
std::string boarders_text(padova_call_t& padova, table::traveler_set_t aboard_last) {
  if (!padova.number) return "";
  if (!padova.boarded) {
    // The run ends before the next call: those aboard now, not listed at PADOVA.
    padova.boarded.emplace();
    for (int id = 1; id <= population; ++id) {
      if (en_route[traveler_id_t{id}] && !aboard_last.contains(id)) padova.boarded->insert(id);
    }
  }
  std::string text;
  for (const table::traveler_number_t t : *padova.boarded) {
    if (!text.empty()) text += ' ';
    text += std::to_string(t);
  }
  return text.empty() ? "nobody" : text;
}

// The end check and the outcome in one reading: the outcome follows the
// check's reader line by line while who boarded at PADOVA is still open.
struct end_reading_t {
  padova_call_t padova;
  table::traveler_set_t aboard_last;

  static void each_line(const table::table_reader_t& reader, void* context) {
    auto& me = *static_cast<end_reading_t*>(context);
    if (me.padova.boarded) return;
    me.padova.take(reader.events());
    if (me.padova.number && !me.padova.boarded) me.aboard_last = reader.last_call()->aboard;
  }
};

}  // namespace

std::string padova_boarders(std::string_view table) {
  table::table_reader_t reader;
  padova_call_t padova;
  if (!read_padova(table, reader, padova)) return "";
  if (!padova.number) return "";
  return boarders_text(padova,
                       padova.boarded ? table::traveler_set_t{} : reader.last_call()->aboard);
}

namespace {

const char* system_end_of_run(std::string_view table, bool check, char* out,
                              std::size_t size) noexcept {
  // With late threads the outcome reads the whole table once more; a table
  // the check refuses gets the outcome of its own reading, as before.
  if (!check || late_run) {
    const char* const why = check ? system_end_check(table) : nullptr;
    outcome_of_system(table, out, size);
    return why;
  }
  static std::string why;
  end_reading_t reading;
  bool right = false;
  try {
    right = check_table_and_rules(table, system_rules(), why, end_reading_t::each_line, &reading);
  } catch (...) {
    outcome_of_system(table, out, size);
    return "the table could not be checked";
  }
  if (!right) {
    outcome_of_system(table, out, size);
    return why.c_str();
  }
  std::string text;
  try {
    text = boarders_text(reading.padova, reading.aboard_last);
  } catch (...) {
    text.clear();
  }
  write_outcome(text, out, size);
  return nullptr;
}

}  // namespace

}  // namespace railroad::check

namespace railroad::check {

namespace {

// What the table says of each station's first call and who got on there.
struct first_calls_t {
  std::array<std::optional<address_t>, population + 1> home{};  // of each first trip
  std::array<bool, population + 1> boarded_first{};
  std::array<std::optional<long>, station_count> first_call{};  // its number
  std::array<bool, station_count> settled{};                    // the call after it came
  std::optional<table::call_t> last;

  static std::size_t index(address_t a) { return static_cast<std::size_t>(a); }
  [[nodiscard]] bool is_first(const table::call_t& c) const {
    return first_call.at(index(c.station)) == c.number;
  }

  void take(const table::event_t& e) {
    const auto t = static_cast<std::size_t>(e.traveler);
    if (e.kind == table::event_kind_t::wait_begins) {
      if (!home.at(t)) home.at(t) = e.station;
    } else if (e.kind == table::event_kind_t::call) {
      if (last && is_first(*last)) settled.at(index(last->station)) = true;
      if (!first_call.at(index(e.call.station)))
        first_call.at(index(e.call.station)) = e.call.number;
      last = e.call;
    } else if (e.kind == table::event_kind_t::boarded && home.at(t) &&
               first_call.at(index(*home.at(t))) == e.call.number) {
      boarded_first.at(t) = true;
    }
  }

  // The table ends before the status line after its last call: who is
  // aboard now tells who got on there.
  // Only in the process that ran the system: elsewhere (an explorer's
  // coordinator) the call stays unsettled and its station's travelers
  // unlisted.
  void settle_last() {
    if (!last || !is_first(*last) || settled.at(index(last->station))) return;
    if (traveler(1) == nullptr) return;
    for (int id = 1; id <= population; ++id) {
      const auto t = static_cast<std::size_t>(id);
      if (home.at(t) == last->station && en_route[traveler_id_t{id}] &&
          !last->aboard.contains(id)) {
        boarded_first.at(t) = true;
      }
    }
    settled.at(index(last->station)) = true;
  }
};

std::string left_text(first_calls_t calls);

}  // namespace

std::string left_at_first_call(std::string_view table) {
  table::table_reader_t reader;
  first_calls_t calls;
  try {
    while (!table.empty()) {
      const std::size_t end = table.find('\n');
      if (end == std::string_view::npos) break;
      reader.take(table.substr(0, end));
      table.remove_prefix(end + 1);
      for (const table::event_t& e : reader.events()) calls.take(e);
    }
  } catch (const table::table_error_t&) {
    return "";
  }
  return left_text(calls);
}

namespace {

// Who of `calls` was left at the first call at the station of their first
// trip, as left_at_first_call gives it, once the table is read.
std::string left_text(first_calls_t calls) {
  calls.settle_last();
  std::string text;
  for (int id = 1; id <= population; ++id) {
    const auto t = static_cast<std::size_t>(id);
    const auto& home = calls.home.at(t);
    if (!home || !calls.settled.at(first_calls_t::index(*home)) || calls.boarded_first.at(t)) {
      continue;
    }
    if (!text.empty()) text += ' ';
    text += std::to_string(id);
  }
  return text.empty() ? "nobody" : text;
}

// What outcome_settled and outcome_of_system read, line by line as the
// table comes: one reader for all of them, each reading as far as its
// whole-table reading would (who boarded at PADOVA only until it is known,
// the calls only until there are enough) and none past a line the reader
// refuses, as they stop there.
class system_outcome_reader_t final : public explore::outcome_reader_t {
 public:
  system_outcome_reader_t() = default;
  // A copy (copy()), reading on apart.
  system_outcome_reader_t(const system_outcome_reader_t& other, int)
      : reader_(other.reader_.copy()),
        refused_(other.refused_),
        cut_(other.cut_),
        padova_(other.padova_),
        calls_(other.calls_),
        first_(other.first_),
        broken_(other.broken_) {}
  system_outcome_reader_t(const system_outcome_reader_t&) = delete;
  system_outcome_reader_t& operator=(const system_outcome_reader_t&) = delete;
  ~system_outcome_reader_t() override = default;

  [[nodiscard]] std::unique_ptr<explore::outcome_reader_t> copy() const override {
    return std::make_unique<system_outcome_reader_t>(*this, 0);
  }

  void take(std::string_view text) override {
    (void)table::take_lines(cut_, text, [this](std::string_view line) {
      take_line(line);
      return true;
    });
  }

  [[nodiscard]] bool settled() const override {
    return late_run ? calls_ > station_count : padova_.boarded.has_value();
  }

  void outcome(char* out, std::size_t size) const noexcept override {
    std::string text;
    try {
      // padova_boarders: nothing from a table refused before it was known.
      if (padova_.number && (padova_.boarded || !refused_)) {
        padova_call_t padova = padova_;
        text = boarders_text(
            padova, padova.boarded ? table::traveler_set_t{} : reader_.last_call()->aboard);
      }
      if (late_run) {
        text = (text.empty() ? std::string("-") : text) +
               "; left at first call: " + (refused_ ? std::string() : left_text(first_));
      }
    } catch (...) {
      text.clear();
    }
    if (broken_) text.clear();  // left_at_first_call threw
    write_outcome(text, out, size);
  }

  [[nodiscard]] std::string key() const override {
    std::string k;
    k.reserve(table::key_room);  // a key of some hundred bytes, built a byte at a time
    const auto put = [&k](std::int64_t v) { table::append_key_number(k, v); };
    const auto put_set = [&put](table::traveler_set_t set) {
      std::int64_t bits = 0;
      for (const table::traveler_number_t t : set) bits |= std::int64_t{1} << t;
      put(bits);
    };
    const auto put_call = [&](const std::optional<table::call_t>& c) {
      put(c ? 1 : 0);
      if (!c) return;
      put(c->number);
      put(static_cast<std::int64_t>(c->station));
      put_set(c->aboard);
    };
    put(refused_ ? 1 : 0);
    put(broken_ ? 1 : 0);
    put(padova_.number ? *padova_.number : -1);
    put(padova_.boarded ? 1 : 0);
    if (padova_.boarded) put_set(*padova_.boarded);
    put(static_cast<std::int64_t>(calls_));
    for (std::size_t t = 1; t < first_.home.size(); ++t) {
      put(first_.home.at(t) ? static_cast<std::int64_t>(*first_.home.at(t)) : -1);
      put(first_.boarded_first.at(t) ? 1 : 0);
    }
    for (std::size_t i = 0; i < station_count; ++i) {
      put(first_.first_call.at(i) ? *first_.first_call.at(i) : -1);
      put(first_.settled.at(i) ? 1 : 0);
    }
    put_call(first_.last);
    // The last call the outcome may list from, when PADOVA's is not known.
    put_call(reader_.last_call());
    if (!refused_) {
      reader_.append_key(k);
      put(static_cast<std::int64_t>(cut_.size()));
      k += cut_;
    }
    return k;
  }

 private:
  void take_line(std::string_view line) {
    // Nothing more to learn: the table was refused, or (on time) who
    // boarded at PADOVA is known.
    if (refused_ || (!late_run && padova_.boarded)) return;
    try {
      reader_.take(line);
    } catch (const table::table_error_t&) {
      refused_ = true;
      return;
    }
    if (!padova_.boarded) padova_.take(reader_.events());
    if (!late_run) return;
    for (const table::event_t& e : reader_.events()) {
      if (calls_ <= station_count) calls_ += e.kind == table::event_kind_t::call ? 1 : 0;
      try {
        first_.take(e);
      } catch (...) {
        broken_ = true;  // left_at_first_call would have thrown: no outcome
      }
    }
  }

  table::table_reader_t reader_;
  bool refused_ = false;
  std::string cut_;  // a line cut short, until its end comes
  padova_call_t padova_;
  std::size_t calls_ = 0;
  first_calls_t first_;
  bool broken_ = false;
};

std::unique_ptr<explore::outcome_reader_t> system_outcome_reader() {
  return std::make_unique<system_outcome_reader_t>();
}

}  // namespace

}  // namespace railroad::check
