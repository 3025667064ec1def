#include "check/table_rules.hpp"

#include <optional>

#include "railroad-travelers.hpp"

namespace railroad::check {
namespace {

using table::event_kind_t;
using table::stamp_t;
using table::traveler_set_t;

// The stamp of the n-th call (1 for the first): due 0.1 s plus the running
// times of the calls before it, rounded to the nearest second (the stamps'
// rounding; the fractions are always 0.1 s).
// The due time of the n-th call (1 for the first): 0.1 s plus the running
// times of the calls before it.
std::int64_t timetable_ns(long n) {
  const auto before = static_cast<std::size_t>(n - 1);  // calls before it
  std::int64_t circuit_ns = 0;
  for (const address_t a : running_order) circuit_ns += travel_time(a).nanoseconds();
  std::int64_t ns = milliseconds(100).nanoseconds() +
                    static_cast<std::int64_t>(before / station_count) * circuit_ns;
  for (std::size_t i = 0; i < before % station_count; ++i) {
    ns += travel_time(running_order[i]).nanoseconds();
  }
  return ns;
}

// A time's stamp: rounded to the nearest second.
stamp_t stamp_of(std::int64_t ns) {
  return static_cast<stamp_t>((ns + 500'000'000) / 1'000'000'000);
}

stamp_t timetable_stamp(long n) { return stamp_of(timetable_ns(n)); }

constexpr std::int64_t second_ns = 1'000'000'000;

// Whether a traveler line stamped `wait` fell at an earlier moment than a
// call stamped `call`: lines fall at 0 s (the first trips) or at k + 0.1 s,
// as calls do, so equal stamps are one moment, but for the first trips at 0 s
// and the first call at 0.1 s.
bool before_the_call(stamp_t wait, stamp_t call, bool first_trip) {
  return wait < call || (wait == 0 && call == 0 && first_trip);
}

struct traveler_t {
  bool seen = false;     // a traveler line of it has been read
  bool waiting = false;  // waiting at `station` since `since`
  bool first_trip = false;
  address_t station = address_t::VERONA;
  stamp_t since = 0;
  std::optional<stamp_t> due;  // staying: its next line is due then
  // With lateness: when its trip began, at the earliest and at the latest
  // (the traveler queued no later than `queued_by`), in nanoseconds;
  // staying: when its next trip will.
  std::int64_t ready_ns = 0;
  std::int64_t queued_by_ns = 0;
};

class rules_t {
 public:
  explicit rules_t(const line_rules_t& rules) : rules_(rules) {}

  // What decides the verdicts on the lines that follow.
  void append_key(std::string& out) const {
    const auto put = [&out](std::int64_t v) { table::append_key_number(out, v); };
    for (std::size_t i = 1; i < travelers_.size(); ++i) {
      const traveler_t& t = travelers_[i];
      put((t.seen ? 1 : 0) | (t.waiting ? 2 : 0) | (t.first_trip ? 4 : 0));
      put(static_cast<std::int64_t>(t.station));
      put(t.since);
      put(t.due ? *t.due : -1);
    }
    put(last_ ? 1 : 0);
    if (last_) {
      // Its line number is never read.
      put(last_->number);
      put(last_->stamp);
      put(static_cast<std::int64_t>(last_->station));
      std::int64_t aboard = 0;
      for (const int t : last_->aboard) aboard |= std::int64_t{1} << t;
      put(aboard);
    }
  }

  // The events of one line; a broken rule as its reason, or nothing.
  std::optional<std::string> take(const table::table_reader_t& reader) {
    const auto& events = reader.events();
    for (const auto& e : events) {
      std::optional<std::string> broken;
      if (e.kind == event_kind_t::call) {
        broken = take_call(events, e.call);
      } else if (e.kind == event_kind_t::alighted) {
        traveler_t& t = at(e.traveler);
        const stamp_t stay = rules_.stay_seconds[static_cast<std::size_t>(e.traveler)];
        t.due = e.call.stamp + stay;
        t.ready_ns = timetable_ns(e.call.number) + stay * second_ns;
        t.queued_by_ns = t.ready_ns + 2 * rules_.late_ns;
      } else if (e.kind == event_kind_t::wait_begins) {
        broken = take_trip(e);
      }
      if (broken) return broken;
    }
    return missing_trip(reader.stamp());
  }

 private:
  static std::string name(address_t a) { return std::string(table::station_name(a)); }
  // Made only for a broken rule: every line asks after every traveler.
  static std::string who(int id) { return "traveler " + std::to_string(id); }
  traveler_t& at(int id) { return travelers_[static_cast<std::size_t>(id)]; }

  std::optional<std::string> take_call(const std::vector<table::event_t>& events,
                                       const table::call_t& call) {
    if (auto broken = settle(events, call)) return broken;
    if (rules_.late_ns != 0) {
      const std::int64_t due = timetable_ns(call.number);
      if (call.stamp < stamp_of(due) || call.stamp > stamp_of(due + rules_.late_ns)) {
        return "the train calls at " + name(call.station) + " at " + std::to_string(call.stamp) +
               " s; the timetable has it at " + std::to_string(stamp_of(due)) + " s, at most " +
               std::to_string(stamp_of(due + rules_.late_ns)) + " s with threads late";
      }
    } else if (call.stamp != timetable_stamp(call.number)) {
      return "the train calls at " + name(call.station) + " at " + std::to_string(call.stamp) +
             " s; the timetable has it at " + std::to_string(timetable_stamp(call.number)) + " s";
    }
    last_ = call;
    return std::nullopt;
  }

  std::optional<std::string> take_trip(const table::event_t& e) {
    traveler_t& t = at(e.traveler);
    if (rules_.late_ns != 0) {
      if (auto broken = late_trip(t, e.stamp, e.traveler)) return broken;
    } else if (!t.seen && e.stamp != 0) {
      return who(e.traveler) + "'s first trip starts at " + std::to_string(e.stamp) +
             " s, not at 0 s";
    }
    if (rules_.late_ns == 0 && t.seen && t.due && e.stamp != *t.due) {
      return who(e.traveler) + "'s trip starts at " + std::to_string(e.stamp) +
             " s, not its stay after the call that let it off (" + std::to_string(*t.due) + " s)";
    }
    t.first_trip = !t.seen;
    if (t.first_trip) {
      t.ready_ns = 0;
      t.queued_by_ns = rules_.late_ns;
    }
    t.seen = true;
    t.waiting = true;
    t.station = e.station;
    t.since = e.stamp;
    t.due.reset();
    return std::nullopt;
  }

  // The whole seconds a traveler line may come after its stamp on time:
  // 2 L, rounded up (from the call's status line to the traveler's line).
  [[nodiscard]] stamp_t trip_slack() const {
    return static_cast<stamp_t>((2 * rules_.late_ns + second_ns - 1) / second_ns);
  }

  // A trip's stamp with threads late: from 0 to L rounded for a first trip,
  // from its stay after the call to that plus trip_slack for a later one.
  std::optional<std::string> late_trip(const traveler_t& t, stamp_t stamp, int id) {
    if (!t.seen) {
      const stamp_t latest = stamp_of(rules_.late_ns);
      if (stamp > latest) {
        return who(id) + "'s first trip starts at " + std::to_string(stamp) +
               " s, not from 0 s to " + std::to_string(latest) + " s";
      }
    } else if (t.due && (stamp < *t.due || stamp > *t.due + trip_slack())) {
      return who(id) + "'s trip starts at " + std::to_string(stamp) +
             " s, not from its stay after the call that let it off (" + std::to_string(*t.due) +
             " s) to " + std::to_string(*t.due + trip_slack()) + " s";
    }
    return std::nullopt;
  }

  // A trip that the table has passed the time of without its line.
  std::optional<std::string> missing_trip(stamp_t now) {
    const stamp_t first_by = stamp_of(rules_.late_ns);
    const stamp_t slack = rules_.late_ns != 0 ? trip_slack() : 0;
    for (int id = 1; id <= population; ++id) {
      const traveler_t& t = at(id);
      if (!t.seen && now > first_by) return who(id) + "'s first trip is missing";
      if (t.due && now > *t.due + slack) {
        return who(id) + "'s trip due at " + std::to_string(*t.due) + " s is missing";
      }
    }
    return std::nullopt;
  }

  // The boarding of the last call, now that the status line of `next` tells it.
  std::optional<std::string> settle(const std::vector<table::event_t>& events,
                                    const table::call_t& next) {
    if (!last_) return std::nullopt;
    traveler_set_t boarded;
    for (const auto& e : events) {
      if (e.kind == event_kind_t::boarded) boarded.insert(e.traveler);
    }
    const bool full = next.aboard.size() == capacity.value();
    std::vector<waiter_t> waiters;
    for (int id = 1; id <= population; ++id) {
      const traveler_t& w = at(id);
      if (w.waiting && w.station == last_->station) {
        waiters.push_back({id, w.since, w.first_trip, w.ready_ns, w.queued_by_ns});
      }
    }
    const std::string broken =
        rules_.late_ns != 0
            ? late_boarding_fault(timetable_ns(last_->number), waiters, boarded, full)
            : boarding_fault(last_->stamp, waiters, boarded, full);
    if (!broken.empty()) {
      return broken + " at " + name(last_->station) + " at " + std::to_string(last_->stamp) + " s";
    }
    for (const int b : boarded) at(b).waiting = false;
    return std::nullopt;
  }

  line_rules_t rules_;  // a copy: a reader copied reads on with its own
  std::array<traveler_t, population + 1> travelers_{};
  std::optional<table::call_t> last_;
};

}  // namespace

class rules_state_t {
 public:
  explicit rules_state_t(const line_rules_t& rules) : checks(rules) {}
  rules_t checks;
};

table_and_rules_reader_t::table_and_rules_reader_t(const line_rules_t& rules)
    : reader_(table::trimmed_t::refused), rules_(std::make_unique<rules_state_t>(rules)) {}
table_and_rules_reader_t::table_and_rules_reader_t(table_and_rules_reader_t&&) noexcept = default;
table_and_rules_reader_t::~table_and_rules_reader_t() = default;

table_and_rules_reader_t::table_and_rules_reader_t(const table_and_rules_reader_t& from, int)
    : reader_(from.reader_.copy()),
      rules_(std::make_unique<rules_state_t>(*from.rules_)),
      partial_(from.partial_),
      error_(from.error_),
      wrong_(from.wrong_) {}

table_and_rules_reader_t table_and_rules_reader_t::copy() const { return {*this, 0}; }

bool table_and_rules_reader_t::take(std::string_view text) {
  if (wrong_) return false;
  try {
    return table::take_lines(partial_, text, [this](std::string_view line) {
      reader_.take(line);
      if (auto rule = rules_->checks.take(reader_)) {
        error_ = "line " + std::to_string(reader_.lines_read()) + ": " + *rule;
        wrong_ = true;
        return false;
      }
      return true;
    });
  } catch (const table::table_error_t& e) {
    error_ = e.what();
    wrong_ = true;
    return false;
  }
}

bool table_and_rules_reader_t::finish() {
  if (wrong_) return false;
  wrong_ = true;
  if (!partial_.empty()) {
    error_ = "line " + std::to_string(reader_.lines_read() + 1) + " is not whole (no end of line)";
    return false;
  }
  try {
    reader_.finish();
  } catch (const table::table_error_t& e) {
    error_ = e.what();
    return false;
  }
  wrong_ = false;
  return true;
}

std::string table_and_rules_reader_t::key() const {
  std::string k(1, wrong_ ? '\1' : '\0');
  if (wrong_) return k;
  k.reserve(table::key_room);  // a key of some hundred bytes, built a byte at a time
  k += partial_;
  k += '\0';
  reader_.append_key(k);
  rules_->checks.append_key(k);
  return k;
}

std::string boarding_fault(stamp_t call, const std::vector<waiter_t>& waiters,
                           traveler_set_t boarded, bool full) {
  for (const waiter_t& w : waiters) {
    if (boarded.contains(w.traveler) || !before_the_call(w.since, call, w.first_trip)) continue;
    if (!full)
      return "traveler " + std::to_string(w.traveler) + " was left behind with room aboard";
    for (const waiter_t& b : waiters) {
      if (boarded.contains(b.traveler) && w.since < b.since) {
        return "traveler " + std::to_string(b.traveler) + " boarded ahead of traveler " +
               std::to_string(w.traveler) + ", who had waited longer,";
      }
    }
  }
  return "";
}

std::string late_boarding_fault(std::int64_t due_ns, const std::vector<waiter_t>& waiters,
                                traveler_set_t boarded, bool full) {
  for (const waiter_t& w : waiters) {
    // Only one that queued before the train was due was certainly waiting.
    if (boarded.contains(w.traveler) || w.queued_by_ns >= due_ns) continue;
    if (!full)
      return "traveler " + std::to_string(w.traveler) + " was left behind with room aboard";
    for (const waiter_t& b : waiters) {
      if (boarded.contains(b.traveler) && w.queued_by_ns < b.ready_ns) {
        return "traveler " + std::to_string(b.traveler) + " boarded ahead of traveler " +
               std::to_string(w.traveler) + ", who had waited longer,";
      }
    }
  }
  return "";
}

namespace {
std::int64_t system_late_ns = 0;
}  // namespace

void set_system_lateness(std::int64_t late_ns) noexcept {
  system_late_ns = late_ns > 0 ? late_ns : 0;
}

line_rules_t system_rules() noexcept {
  line_rules_t rules;
  rules.late_ns = system_late_ns;
  for (std::int32_t id = 1; id <= population; ++id) {
    rules.stay_seconds[static_cast<std::size_t>(id)] = roster_stay(id) / 1000;
  }
  return rules;
}

bool check_rules(std::string_view table, const line_rules_t& rules, std::string& error) {
  table::table_reader_t reader(table::trimmed_t::refused);
  rules_t checks(rules);
  try {
    while (!table.empty()) {
      const std::size_t end = table.find('\n');
      if (end == std::string_view::npos) break;  // check_table's to report
      reader.take(table.substr(0, end));
      table.remove_prefix(end + 1);
      if (auto broken = checks.take(reader)) {
        error = "line " + std::to_string(reader.lines_read()) + ": " + *broken;
        return false;
      }
    }
  } catch (const table::table_error_t& e) {
    error = e.what();
    return false;
  }
  return true;
}

bool check_table_and_rules(std::string_view table, const line_rules_t& rules, std::string& error) {
  return check_table_and_rules(table, rules, error, nullptr, nullptr);
}

bool check_table_and_rules(std::string_view table, const line_rules_t& rules, std::string& error,
                           table_line_hook_t each, void* context) {
  table::table_reader_t reader(table::trimmed_t::refused);
  rules_t checks(rules);
  // The first broken rule waits for the reader to finish: a table the
  // reader refuses anywhere is the reader's error, as check_table gives it.
  std::optional<std::string> broken;
  try {
    while (!table.empty()) {
      const std::size_t end = table.find('\n');
      if (end == std::string_view::npos) {
        error =
            "line " + std::to_string(reader.lines_read() + 1) + " is not whole (no end of line)";
        return false;
      }
      reader.take(table.substr(0, end));
      table.remove_prefix(end + 1);
      if (each != nullptr) each(reader, context);
      if (!broken) {
        if (auto rule = checks.take(reader)) {
          broken = "line " + std::to_string(reader.lines_read()) + ": " + *rule;
        }
      }
    }
    reader.finish();
  } catch (const table::table_error_t& e) {
    error = e.what();
    return false;
  }
  if (!broken) return true;
  error = std::move(*broken);
  return false;
}

}  // namespace railroad::check
