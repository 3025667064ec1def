// The exploration with states merged at every jump of the clock, against the
// exploration of every class from the start, on small programs of the tests'
// own: monitors and lines in phases with jumps of the clock between them.
// The counts of classes and of distinct tables must be the same; where the
// same table is written with its lines split differently between instants,
// it is one table.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "concurrency/monitor.hpp"
#include "concurrency/mutex.hpp"
#include "concurrency/platform.hpp"
#include "concurrency/thread.hpp"
#include "explore/explorer.hpp"
#include "explore/snapshot.hpp"
#include "explore/stateful.hpp"
#include "output/text_output.hpp"
#include "support/thread_of.hpp"

namespace railroad::explore {
namespace {

using concurrency::milliseconds;

using testing::start;
using testing::thread_of_t;

class counter_t final : public concurrency::monitor_t {
 public:
  int bump() EXCLUDES(mutex_) {
    procedure_t p(*this);
    return ++count_;
  }

 private:
  int count_ GUARDED_BY(mutex_) = 0;
};

counter_t* counter = nullptr;

void sleep_ms(int ms) {
  concurrency::platform().sleep_until(concurrency::platform().now() + milliseconds(ms));
}

// Three phases: lines in any order, a shared count, lines again. The order of
// the bumps is forgotten (the count is the same), the lines are not.
template <char name>
void phased() {
  static const char first[] = {name, ' ', '1', '\0'};
  static const char last[] = {name, ' ', '3', '\0'};
  output::write_line(first);
  sleep_ms(10);
  (void)counter->bump();
  sleep_ms(10);
  output::write_line(last);
}
void phased_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", phased<'a'>);
  static thread_of_t b("b", phased<'b'>);
  static thread_of_t d("c", phased<'c'>);
  start(a, b, d);
}

// Bumps whose order is forgotten, four instants in a row: the classes
// multiply, the states stay one.
template <int n>
void bumper() {
  for (int i = 0; i < 4; ++i) {
    (void)counter->bump();
    sleep_ms(10);
  }
}
void bumpers_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", bumper<1>);
  static thread_of_t b("b", bumper<2>);
  start(a, b);
}

// The bumpers again, each moving the worker to a processor of its own after
// every bump: the processor the worker is left on depends on who came last,
// and the kernel writes it into the thread's memory (the restartable
// sequences area), which decides nothing.
cpu_set_t allowed_processors;  // as the test process found them
void move_to_processor(int k) {
  int seen = 0;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed_processors) || seen++ != k) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}
template <int n>
void mover() {
  for (int i = 0; i < 4; ++i) {
    (void)counter->bump();
    move_to_processor(n);
    sleep_ms(10);
  }
}
void movers_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", mover<0>);
  static thread_of_t b("b", mover<1>);
  start(a, b);
}

// The same line, written at 0 ms or at 10 ms by the order of a race: one
// table, with its lines split two ways between the instants.
void early_or_late() {
  if (counter->bump() == 1) sleep_ms(10);
  output::write_line("x");
  sleep_ms(20);
  output::write_line("y");
}
void other_bump() { (void)counter->bump(); }
void split_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", early_or_late);
  static thread_of_t b("b", other_bump);
  start(a, b);
}

// A line or two depending on who comes first, then lines of both: tables
// that are prefixes of each other's pieces.
void maybe_two() {
  output::write_line(counter->bump() == 1 ? "p" : "p\nq");
  sleep_ms(10);
  output::write_line("q");
}
void prefix_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", maybe_two);
  static thread_of_t b("b", maybe_two);
  start(a, b);
}

// A thread whose future reads what the state leaves out: errno, which the
// explorer's own system calls set and so sets aside. Here it keeps the
// history of the orders of the bumps, which the monitor forgets, and the
// last line shows it.
// Out of line, so that no frame that stays live holds the value.
[[gnu::noinline]] void bump_into_errno() { errno = errno * 2 + counter->bump() % 2; }
void keeps_history_in_errno() {
  errno = 1;
  for (int i = 0; i < 3; ++i) {
    bump_into_errno();
    sleep_ms(10);
  }
  output::write_line(std::to_string(errno));
}
void errno_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", keeps_history_in_errno);
  static thread_of_t b("b", bumper<2>);
  start(a, b);
}

struct case_t {
  const char* what;
  void (*body)();
  std::uint64_t classes;  // worked out by hand
};

TEST(ExploreStates, CountsTheSameClassesAndTablesAsTheExplorationFromTheStart) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  // phased: 3! orders of the first lines, 3! of the bumps, 3! of the last
  // lines. bumpers: 2 orders in each of four instants. split: 2. prefix: the
  // bumps, the lines and the starts of both threads in every order: 8.
  const case_t cases[] = {
      {"three threads in three phases", phased_system, 216},
      {"bumps in four instants", bumpers_system, 16},
      {"one line early or late", split_system, 2},
      {"lines that are prefixes of others", prefix_system, 8},
  };
  for (const case_t& c : cases) {
    explore_options_t o;
    o.length = milliseconds(100);
    o.program.body = c.body;
    o.jobs = 1;
    const explore_report_t plain = explore(o);
    ASSERT_TRUE(plain.complete) << c.what;
    EXPECT_EQ(plain.classes, c.classes) << c.what;

    stateful_options_t s;
    s.length = o.length;
    s.program.body = c.body;
    const stateful_report_t merged = explore_states(s);
    EXPECT_EQ(merged.error, "") << c.what;
    EXPECT_EQ(merged.classes, std::to_string(plain.classes)) << c.what;
    EXPECT_EQ(merged.tables, std::to_string(plain.tables)) << c.what;
    EXPECT_EQ(merged.deadlocks + merged.violations, 0U) << c.what;
  }
}

TEST(ExploreStates, MergesWhatTheOrderOfTheStepsForgets) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  stateful_options_t s;
  s.length = milliseconds(100);
  s.program.body = bumpers_system;
  const stateful_report_t r = explore_states(s);
  EXPECT_EQ(r.classes, "16");
  EXPECT_EQ(r.tables, "1");
  // The paths double at every instant; the states at a jump do not (the
  // monitor remembers which thread came last, nothing more).
  EXPECT_LE(r.max_states, 2U);
  EXPECT_LE(r.runs, 2U * 2U * 4U);
}

TEST(ExploreStates, WhereTheKernelLeavesTheWorkerDecidesNothing) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed_processors, &allowed_processors), 0);
  if (CPU_COUNT(&allowed_processors) < 2) GTEST_SKIP() << "one processor: nowhere to move";
  stateful_options_t s;
  s.length = milliseconds(100);
  s.program.body = bumpers_system;
  const stateful_report_t still = explore_states(s);
  s.program.body = movers_system;
  s.check_merges = 10;
  const stateful_report_t moved = explore_states(s);
  EXPECT_EQ(moved.classes, still.classes);
  EXPECT_EQ(moved.max_states, still.max_states);
  EXPECT_EQ(moved.runs, still.runs);
  EXPECT_EQ(moved.merge_error, "");
}

TEST(ExploreStates, CheckMergesPassesWhereTheStateIsWhole) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  stateful_options_t s;
  s.length = milliseconds(100);
  s.program.body = phased_system;
  s.check_merges = 20;
  const stateful_report_t r = explore_states(s);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.merge_error, "");
  EXPECT_GT(r.merges_checked, 0U);
}

TEST(ExploreStates, CheckMergesCatchesAFutureThatReadsWhatTheStateLeavesOut) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  stateful_options_t s;
  s.length = milliseconds(100);
  s.program.body = errno_system;
  s.check_merges = 10;
  const stateful_report_t r = explore_states(s);
  EXPECT_EQ(r.error, "");
  // Optimised, the value lives in errno alone and the last lines differ.
  // Unoptimised, frames keep copies of it in slots the next calls do not
  // write, so the merged runs' states already part at the next jump.
  const bool caught = r.merge_error.find("different lines") != std::string::npos ||
                      r.merge_error.find("different states") != std::string::npos;
  EXPECT_TRUE(caught) << r.merge_error << " " << r.merges_checked << " merges checked, "
                      << r.max_states << " states, " << r.classes << " classes";
}

}  // namespace
}  // namespace railroad::explore
