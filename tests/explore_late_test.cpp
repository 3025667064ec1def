// Late threads (railroad-explore --late): a small program of the tests' own
// where a thread that runs late changes what the run writes, counted by hand
// with and without lateness; the system's late runs, whose travelers may be
// left at their first call; and a schedule with moves of the clock run again
// by railroad-sim.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "check/system_program.hpp"
#include "concurrency/monitor.hpp"
#include "concurrency/platform.hpp"
#include "explore/command.hpp"
#include "explore/explorer.hpp"
#include "explore/snapshot.hpp"
#if defined(RAILROAD_STATEFUL)
#include "explore/stateful.hpp"
#endif
#include "concurrency/sanitizers.hpp"
#include "output/text_output.hpp"
#include "sim/schedule.hpp"
#include "support/thread_of.hpp"

namespace railroad::explore {
namespace {

using concurrency::milliseconds;
using testing::start;
using testing::thread_of_t;

// Under ThreadSanitizer each run of the whole system is a process of its own
// (no snapshot there) that starts the sanitizer's symbolizer: thousands of
// them take far longer than a test may. The default build and the
// asan-ubsan preset run those tests.
#if defined(RAILROAD_TSAN)
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif

// A door that a guest walks through at the start and a host closes at
// 0.1 s, saying whether the guest is in.
class door_t final : public concurrency::monitor_t {
 public:
  void walk_in() EXCLUDES(mutex_) {
    procedure_t p(*this);
    in_ = true;
  }
  [[nodiscard]] bool close() EXCLUDES(mutex_) {
    procedure_t p(*this);
    return in_;
  }

 private:
  bool in_ GUARDED_BY(mutex_) = false;
};

door_t* door = nullptr;

void guest() { door->walk_in(); }
void host() {
  concurrency::platform().sleep_until(concurrency::platform().now() + milliseconds(100));
  output::write_line(door->close() ? "the guest is in\n" : "the guest is left outside\n");
}
void door_system() {
  static door_t d;
  door = &d;
  static thread_of_t g("guest", guest);
  static thread_of_t h("host", host);
  start(g, h);
}

void door_outcome(std::string_view table, char* out, std::size_t size) noexcept {
  const char* what = table.find("left outside") != std::string_view::npos ? "outside" : "in";
  std::snprintf(out, size, "%s", what);
}

TEST(ExploreLate, ALateGuestIsLeftOutsideCountedByHand) {
  // On time the guest walks in before the clock reaches 0.1 s: one class.
  // Late by 0.1 s or more, it may walk in after the host closed the door:
  // two classes (walking in reads no clock, so before the move of the clock
  // and after it, still before the host, is one). Late by less, the clock
  // may not move while it waits: one.
  struct case_t {
    std::int64_t late_ms;  // negative: none
    std::uint64_t classes;
    std::uint64_t outside;
  };
  for (const case_t c : {case_t{-1, 1, 0}, case_t{0, 1, 0}, case_t{50, 1, 0}, case_t{100, 2, 1},
                         case_t{200, 2, 1}}) {
    explore_options_t o;
    o.length = milliseconds(1000);
    o.program.body = door_system;
    o.program.outcome = door_outcome;
    o.jobs = 2;
    o.late = milliseconds(c.late_ms);
    if (c.late_ms < 0) o.late = concurrency::time_span_t::from_nanoseconds(-1);
    const explore_report_t r = explore(o);
    EXPECT_TRUE(r.complete) << c.late_ms;
    EXPECT_EQ(r.error, "") << c.late_ms;
    EXPECT_EQ(r.classes, c.classes) << "late " << c.late_ms << " ms";
    // Workers that fork a run each (under a sanitizer) leave the races to
    // the coordinator, without the steps' limits: runs that end sleep-set
    // blocked then, the same classes.
    if (snapshot_t::supported()) {
      EXPECT_EQ(r.blocked, 0U) << "late " << c.late_ms << " ms";
    }
    EXPECT_EQ(r.outcomes.count("outside") != 0 ? r.outcomes.at("outside") : 0, c.outside)
        << "late " << c.late_ms << " ms";
    EXPECT_EQ(r.deadlocks + r.violations, 0U);
  }
}

// The door again, the guest noting when it came in: the exact time, or
// the cell of a grid from the start (whole seconds, or tenths), that the
// host writes out with whether the guest is in.
std::int64_t note_the_time() noexcept;

class noted_door_t final : public concurrency::monitor_t {
 public:
  // The time read inside, in the guest's one step.
  void walk_in() EXCLUDES(mutex_) {
    procedure_t p(*this);
    in_ = true;
    noted_ = note_the_time();
  }
  [[nodiscard]] std::int64_t close() EXCLUDES(mutex_) {
    procedure_t p(*this);
    return in_ ? noted_ : -1;
  }

 private:
  bool in_ GUARDED_BY(mutex_) = false;
  std::int64_t noted_ GUARDED_BY(mutex_) = 0;
};

enum class noting_t : std::uint8_t { exact, seconds, tenths };
noting_t noting = noting_t::exact;  // set before each exploration forks its workers
noted_door_t* noted_door = nullptr;
concurrency::clock_grid_t seconds_grid{"seconds", milliseconds(1000)};
concurrency::clock_grid_t tenths_grid{"tenths", milliseconds(100)};

std::int64_t note_the_time() noexcept {
  if (noting == noting_t::exact) return concurrency::platform().now().nanoseconds() / 1'000'000;
  const concurrency::clock_grid_t& g = noting == noting_t::seconds ? seconds_grid : tenths_grid;
  return g.cell(g.now());
}

void noting_guest() { noted_door->walk_in(); }
void noting_host() {
  concurrency::platform().sleep_until(concurrency::platform().now() + milliseconds(100));
  const std::int64_t noted = noted_door->close();
  static char line[64];
  std::snprintf(line, sizeof line, "the guest came in at %lld\n", static_cast<long long>(noted));
  output::write_line(noted < 0 ? "the guest is left outside\n" : line);
}
void noted_door_system() {
  static noted_door_t d;
  noted_door = &d;
  seconds_grid.enroll();
  tenths_grid.enroll();
  const concurrency::time_point_t origin = concurrency::platform().now();
  seconds_grid.set_base(origin);
  tenths_grid.set_base(origin);
  static thread_of_t g("guest", noting_guest);
  static thread_of_t h("host", noting_host);
  start(g, h);
}

TEST(ExploreLate, AMoveWithinACellCommutesWithAReadThroughTheGrid) {
  // Late by 0.2 s the guest walks in before the move to 0.1 s, after it
  // (still before the host), or after the host: three classes where it
  // notes the exact time or tenths of a second (the move changes what it
  // notes), two where it notes whole seconds (0 s and 0.1 s are one cell:
  // the first two are one class). Each class writes a table of its own. On
  // time, one.
  struct case_t {
    noting_t noting;
    std::int64_t late_ms;  // negative: none
    std::uint64_t classes;
  };
  for (const case_t c : {case_t{noting_t::exact, -1, 1}, case_t{noting_t::seconds, -1, 1},
                         case_t{noting_t::exact, 200, 3}, case_t{noting_t::tenths, 200, 3},
                         case_t{noting_t::seconds, 200, 2}, case_t{noting_t::seconds, 50, 1}}) {
    noting = c.noting;
    const auto late =
        c.late_ms < 0 ? concurrency::time_span_t::from_nanoseconds(-1) : milliseconds(c.late_ms);
    const std::string what = "noting " + std::to_string(static_cast<int>(c.noting)) + " late " +
                             std::to_string(c.late_ms) + " ms";
    explore_options_t o;
    o.length = milliseconds(1000);
    o.program.body = noted_door_system;
    o.program.outcome = door_outcome;
    o.jobs = 2;
    o.late = late;
    const explore_report_t r = explore(o);
    EXPECT_TRUE(r.complete) << what;
    EXPECT_EQ(r.error, "") << what;
    EXPECT_EQ(r.classes, c.classes) << what;
    EXPECT_EQ(r.tables, c.classes) << what;
    EXPECT_EQ(r.outcomes.contains("outside") ? r.outcomes.at("outside") : 0,
              c.classes > 1 ? 1U : 0U)
        << what;
    EXPECT_EQ(r.deadlocks + r.violations, 0U) << what;
#if defined(RAILROAD_STATEFUL)
    if (snapshot_t::supported()) {
      stateful_options_t so;
      so.length = o.length;
      so.program.body = noted_door_system;
      so.late = late;
      const stateful_report_t merged = explore_states(so);
      EXPECT_EQ(merged.error, "") << what;
      EXPECT_EQ(merged.classes, std::to_string(c.classes)) << what;
      EXPECT_EQ(merged.tables, std::to_string(c.classes)) << what;
    }
#endif
  }
}

// Two threads that each write a line, sleep 10 ms (a for longer), meet at a
// counter and write again: lateness lets a line or a bump come after the
// other thread's wake.
class tally_t final : public concurrency::monitor_t {
 public:
  int bump() EXCLUDES(mutex_) {
    procedure_t p(*this);
    return ++count_;
  }

 private:
  int count_ GUARDED_BY(mutex_) = 0;
};
tally_t* tally = nullptr;

template <char name, int nap_ms>
void chatter() {
  static const char first[] = {name, ' ', '1', '\n', '\0'};
  static const char second[] = {name, ' ', '2', ' ', '\0'};
  output::write_line(first);
  concurrency::platform().sleep_until(concurrency::platform().now() + milliseconds(nap_ms));
  const int n = tally->bump();
  static char last[32];
  std::snprintf(last, sizeof last, "%s%d\n", second, n);
  output::write_line(last);
}
void chatter_system() {
  static tally_t t;
  tally = &t;
  static thread_of_t a("a", chatter<'a', 20>);
  static thread_of_t b("b", chatter<'b', 10>);
  static thread_of_t c("c", chatter<'c', 10>);
  start(a, b, c);
}

#if defined(RAILROAD_STATEFUL)
TEST(ExploreLate, StatesMergedAtRestCountAsTheStatelessMode) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  // On time 24 classes (3! orders of the first lines, then of the bumps
  // and the lines of b and c at 10 ms, a alone at 20 ms); late by 10 ms or
  // more, the wakes at 10 ms and 20 ms let the waiting threads come after
  // them: more classes each time, the same in both modes.
  std::uint64_t before = 0;
  for (const std::int64_t late_ms : {-1, 0, 5, 10, 20, 30}) {
    const auto late =
        late_ms < 0 ? concurrency::time_span_t::from_nanoseconds(-1) : milliseconds(late_ms);
    explore_options_t o;
    o.length = milliseconds(1000);
    o.program.body = chatter_system;
    o.jobs = 2;
    o.late = late;
    const explore_report_t plain = explore(o);
    // The instants as trees of runs, and as graphs of states merged inside them.
    for (const instants_t how : {instants_t::tree, instants_t::graph}) {
      stateful_options_t so;
      so.length = o.length;
      so.program.body = chatter_system;
      so.late = late;
      so.instants = how;
      const stateful_report_t merged = explore_states(so);
      const bool tree = how == instants_t::tree;
      EXPECT_EQ(merged.error, "") << late_ms << tree;
      EXPECT_EQ(merged.classes, std::to_string(plain.classes))
          << "late " << late_ms << " ms" << tree;
      EXPECT_EQ(merged.tables, std::to_string(plain.tables)) << "late " << late_ms << " ms" << tree;
    }
    EXPECT_EQ(plain.blocked, 0U) << "late " << late_ms << " ms";
    if (late_ms <= 5) {
      EXPECT_EQ(plain.classes, 24U) << "late " << late_ms << " ms";
    } else {
      EXPECT_GT(plain.classes, before) << "late " << late_ms << " ms";
    }
    before = plain.classes;
  }
}

TEST(ExploreLate, StatesMergedAtRestCountTheSame) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  // The same counts with states merged: an instant runs from one state at
  // rest to the next, moves of the clock while threads can run inside it.
  struct case_t {
    std::int64_t late_ms;
    const char* classes;
  };
  for (const case_t c : {case_t{-1, "1"}, case_t{50, "1"}, case_t{100, "2"}, case_t{200, "2"}}) {
    for (const instants_t how : {instants_t::tree, instants_t::graph}) {
      stateful_options_t o;
      o.instants = how;
      o.length = milliseconds(1000);
      o.program.body = door_system;
      o.program.outcome = door_outcome;
      o.late =
          c.late_ms < 0 ? concurrency::time_span_t::from_nanoseconds(-1) : milliseconds(c.late_ms);
      const stateful_report_t r = explore_states(o);
      EXPECT_EQ(r.error, "") << c.late_ms;
      EXPECT_EQ(r.classes, c.classes) << "late " << c.late_ms << " ms";
      EXPECT_EQ(r.outcomes.count("outside"), std::string(c.classes) == "2" ? 1U : 0U)
          << "late " << c.late_ms << " ms";
      EXPECT_EQ(r.deadlocks + r.violations, 0U);
    }
  }
}
#endif

const char* guest_must_be_in(std::string_view table) noexcept {
  return table.find("left outside") != std::string_view::npos ? "the guest was left outside"
                                                              : nullptr;
}

TEST(ExploreLate, AScheduleWithMovesOfTheClockReplays) {
  // The late guest, found as a fault, and its schedule: a move of the clock
  // chosen ("c") under its "late" line.
  explore_options_t o;
  o.length = milliseconds(1000);
  o.program.body = door_system;
  o.program.check_end = guest_must_be_in;
  o.jobs = 1;
  o.late = milliseconds(200);
  const explore_report_t r = explore(o);
  ASSERT_EQ(r.violations, 1U);
  ASSERT_EQ(r.found.size(), 1U);
  ASSERT_TRUE(r.found[0].schedule.late.has_value());
  const std::string text = sim::format_schedule(r.found[0].schedule, "a late guest");
  EXPECT_NE(text.find("late 0.2\n"), std::string::npos) << text;
  EXPECT_NE(text.find('c'), std::string::npos) << text;
  std::string error;
  const auto again = sim::parse_schedule(text, error);
  ASSERT_TRUE(again.has_value()) << error;
  EXPECT_EQ(again->choices, r.found[0].schedule.choices);
  EXPECT_EQ(again->late, r.found[0].schedule.late);
  // Without its "late" line a move of the clock is no choice.
  EXPECT_FALSE(sim::parse_schedule("0 c\n", error).has_value());
  EXPECT_NE(error.find("late"), std::string::npos) << error;
}

// A table where traveler 6's line comes after the train's call at VERONA:
// it queued late, if at all before the call.
const char* six_after_verona(std::string_view table) noexcept {
  const std::size_t call = table.find(" VERONA    [");
  const std::size_t six = table.find("|     6    VERONA");
  return call != std::string_view::npos && six != std::string_view::npos && six > call
             ? "traveler 6 wrote after the call at VERONA"
             : nullptr;
}

TEST(ExploreLate, ALateScheduleOfTheSystemReplaysWithRailroadSim) {
  if (under_tsan) GTEST_SKIP() << "thousands of runs of the whole system, a process each";
  // Found as a fault of the test's own, its schedule (a "late" line, moves
  // of the clock) runs again in railroad-sim, whose own checks of the table,
  // with the file's lateness, find it well formed.
  explore_options_t o;
  o.length = milliseconds(500);
  o.program = check::explore_program();
  o.program.check_end = six_after_verona;
  o.program.end_of_run = nullptr;  // the system's own end check would stand in for it
  o.jobs = 2;
  o.late = milliseconds(200);
  o.max_classes = 3000;
  o.max_reported = 1;
  const explore_report_t r = explore(o);
  ASSERT_GT(r.violations, 0U);
  ASSERT_EQ(r.found.size(), 1U);
  const std::string file = ::testing::TempDir() + "explore_late_replay.schedule";
  std::ofstream(file) << sim::format_schedule(r.found[0].schedule, "a late traveler");
  const std::string command = std::string(RAILROAD_SIM_TOOL) + " --schedule " + file + " 0.5";
  std::FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string table;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) table.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(six_after_verona(table), nullptr) << table;
}

TEST(ExploreLate, TheSystemLeavesLateTravelersAtTheirFirstCall) {
  if (under_tsan) GTEST_SKIP() << "thousands of runs of the whole system, a process each";
  // The first half second, threads up to 0.2 s late: travelers 1 and 6 may
  // queue at VERONA after the train's call at 0.1 s. The first classes of
  // the sequential order hold such runs; none breaks an invariant.
  explore_options_t o;
  o.length = milliseconds(500);
  o.program = check::explore_program();
  o.jobs = 2;
  o.late = milliseconds(200);
  o.max_classes = 1000;
  const explore_report_t r = explore(o);
  EXPECT_EQ(r.classes, 1000U);
  EXPECT_EQ(r.deadlocks + r.violations, 0U)
      << (r.found.empty() ? "" : r.found[0].message + "\n" + r.found[0].err);
  bool left = false;
  for (const auto& [outcome, n] : r.outcomes) {
    left = left || outcome.find("left at first call: 6") != std::string::npos ||
           outcome.find("left at first call: 1") != std::string::npos;
  }
  EXPECT_TRUE(left) << format_report(r, "0.5", "", "outcomes", "0.2");
  // On time, nobody is: the train calls after every traveler has queued.
  o.late = concurrency::time_span_t::from_nanoseconds(0);
  o.max_classes = 200;
  const explore_report_t on_time = explore(o);
  for (const auto& [outcome, n] : on_time.outcomes) {
    EXPECT_NE(outcome.find("left at first call: nobody"), std::string::npos) << outcome;
  }
}

TEST(ExploreLate, ABadLatenessIsRefusedWithOneLine) {
  struct case_t {
    const char* value;
    bool ok;
  };
  for (const case_t c :
       {case_t{"0.2", true}, case_t{"0", true}, case_t{"-1", false}, case_t{"-0.5", false},
        case_t{"x", false}, case_t{"", false}, case_t{"0.2.1", false}, case_t{"1e3", false}}) {
    const char* const argv[] = {"railroad-explore", "--late", c.value, "1"};
    std::string error;
    const auto command = parse_command(4, argv, error);
    EXPECT_EQ(command.has_value(), c.ok) << c.value << ": " << error;
    if (!c.ok) {
      EXPECT_EQ(error.rfind("--late wants a number of seconds, 0 or more", 0), 0U) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    } else {
      EXPECT_GE(command->options.late, concurrency::time_span_t::from_nanoseconds(0));
    }
  }
}

}  // namespace
}  // namespace railroad::explore
