// The rules of the line, checked on a whole table through the one reader:
// what the table says, not only its form. check_table (invariants.hpp) has
// the reader's own checks (the form, calls in running order, who boards and
// gets off, at most four aboard, trips from where a traveler stays); these
// add what the timetable and the travelers' stays decide:
// - every call comes on the timetable: the n-th call at 0.1 s plus the
//   running times of the calls before it, rounded to whole seconds;
// - each traveler's first line is stamped 0; each later one comes exactly
//   its stay after the call that let it off; none is missing once the table
//   has passed the time it was due;
// - nobody boards out of turn: a traveler boards only if every traveler who
//   began waiting at that station at an earlier moment boards too;
// - a traveler waiting since before a call is left behind only when the
//   train leaves full.
// Without lateness (late_ns 0) the rules assume no thread is ever late (the
// simulated platform's runs): every thread due at a moment runs before time
// moves on. Stamps tell moments apart: every line falls at 0 s or at a whole
// second plus 0.1 s.
//
// With threads up to L late (late_ns; sim_options_t::late: every step of a
// thread comes at most L after it became ready), each rule allows what L
// can do, and no more:
// - the n-th call's status line falls from its due time d to d + L: its
//   stamp lies from d rounded to d + L rounded;
// - a traveler's first line falls from 0 s to L; a later one comes from its
//   stay to its stay plus 2 L after the status line of the call that let it
//   off (the train's call may be L late, the traveler's waking L more): its
//   stamp lies from that call's stamp plus the stay to that plus the whole
//   seconds of 2 L rounded up;
// - a traveler is certainly waiting as the train calls at due time d when it
//   queued before d at the latest: L after the start for a first trip; its
//   stay plus 2 L after the due time of the call that let it off for a
//   later one. Only such a traveler must board if there is room, and only
//   between two such travelers is the earlier one's turn certain; a
//   traveler that may have queued late may be left for the next train.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "railroad.hpp"
#include "table/table.hpp"

namespace railroad::check {

struct line_rules_t {
  // Each traveler's stay, in whole seconds; [0] unused.
  std::array<table::stamp_t, population + 1> stay_seconds{};
  // How late a thread may run, in nanoseconds (0: never).
  std::int64_t late_ns = 0;
};

// The rules of the system: its travelers' stays, as the roster has them (in
// any process, also one that never started the system), and the lateness
// set_system_lateness gave in this process.
[[nodiscard]] line_rules_t system_rules() noexcept;
// How late the system's threads may run in this process (negative or 0:
// never), for system_rules.
void set_system_lateness(std::int64_t late_ns) noexcept;

// One traveler waiting at a call's station as the train called.
struct waiter_t {
  int traveler = 0;
  table::stamp_t since = 0;  // the stamp of its traveler line
  bool first_trip = false;   // that line was its first (stamped 0, before the first call)
  // With lateness: when its trip began at the earliest, and when it had
  // queued at the latest, in nanoseconds.
  std::int64_t ready_ns = 0;
  std::int64_t queued_by_ns = 0;
};

// The boarding rules at one call stamped `call`: `waiters` were waiting at its
// station, `boarded` got on, and the train left `full` or not. Empty when the
// rules hold; else the broken rule, naming the travelers (the call's place
// and time are the caller's to add).
[[nodiscard]] std::string boarding_fault(table::stamp_t call, const std::vector<waiter_t>& waiters,
                                         table::traveler_set_t boarded, bool full);

// The same with threads late: the call was due at `due_ns`; a waiter is
// certainly waiting only if it queued before (queued_by_ns < due_ns), and
// certainly ahead of another only if it queued before the other's trip began.
[[nodiscard]] std::string late_boarding_fault(std::int64_t due_ns,
                                              const std::vector<waiter_t>& waiters,
                                              table::traveler_set_t boarded, bool full);

// Whether `table` (whole lines, each with its line feed) keeps the rules;
// false with `error` set to "line N: <the rule broken>". A table that the
// reader refuses is the reader's error, as check_table gives it.
[[nodiscard]] bool check_rules(std::string_view table, const line_rules_t& rules,
                               std::string& error);

// check_table and then check_rules in one reading of the table: the same
// answer and the same error (the reader's first, then the first broken rule).
[[nodiscard]] bool check_table_and_rules(std::string_view table, const line_rules_t& rules,
                                         std::string& error);

// The same, with `each` called after every line the reader takes (the reader
// given: its events() are that line's), for a caller that reads more of the
// table in the same reading. Not called for a line the reader refuses.
using table_line_hook_t = void (*)(const table::table_reader_t& reader, void* context);
[[nodiscard]] bool check_table_and_rules(std::string_view table, const line_rules_t& rules,
                                         std::string& error, table_line_hook_t each, void* context);

class rules_state_t;

// check_table_and_rules read piece by piece, for an explorer that never
// holds a whole table: it takes the table as it is written, and a copy of it
// reads on apart. Its verdict on a whole table is check_table_and_rules'
// verdict; the reason is the first wrong line's (where a rule is broken and
// a later line is also malformed, the whole check names the later line).
class table_and_rules_reader_t {
 public:
  explicit table_and_rules_reader_t(const line_rules_t& rules);
  table_and_rules_reader_t(const table_and_rules_reader_t&) = delete;
  table_and_rules_reader_t& operator=(const table_and_rules_reader_t&) = delete;
  table_and_rules_reader_t(table_and_rules_reader_t&&) noexcept;
  ~table_and_rules_reader_t();

  [[nodiscard]] table_and_rules_reader_t copy() const;
  // Takes more of the table (a line may be cut between two pieces); false
  // once it is wrong whatever follows, with error() set. Reads nothing more
  // after that.
  [[nodiscard]] bool take(std::string_view text);
  // The end of the table: whether all of it was right.
  [[nodiscard]] bool finish();
  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  // What decides the verdicts on whatever follows (table_reader_t::append_key).
  [[nodiscard]] std::string key() const;

 private:
  table_and_rules_reader_t(const table_and_rules_reader_t& from, int);
  table::table_reader_t reader_;
  std::unique_ptr<rules_state_t> rules_;
  std::string partial_;  // the start of a line cut between two pieces
  std::string error_;
  bool wrong_ = false;
};

}  // namespace railroad::check
