// The explorer on small monitors of the tests' own under the simulated
// platform: exact counts of classes worked out by hand, a guard fault that
// shows only when one thread's call falls between two calls of another, and a
// deadlock that needs one order of three threads. Each fault is found with a
// schedule that runs it again; seeded sampling, as railroad-sim does it, is
// measured against the same faults.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "check/system_program.hpp"
#include "concurrency/monitor.hpp"
#include "concurrency/mutex.hpp"
#include "concurrency/sanitizers.hpp"
#include "concurrency/thread.hpp"
#include "explore/command.hpp"
#include "explore/explorer.hpp"
#include "output/text_output.hpp"
#include "sim/run_in_child.hpp"
#include "sim/schedule.hpp"
#include "sim/sim_platform.hpp"
#include "support/thread_of.hpp"

namespace railroad::explore {
namespace {

using concurrency::milliseconds;

// Under a sanitizer every fresh process of a run is slow to make: the tests
// keep their faults and hand counts but leave out the largest case, the
// second number of jobs and the measurement of sampling.
#ifdef RAILROAD_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#if defined(RAILROAD_TSAN)
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif

using testing::start;
using testing::thread_of_t;

// A counter with a procedure; nothing else.
class counter_t final : public concurrency::monitor_t {
 public:
  void bump() EXCLUDES(mutex_) {
    procedure_t p(*this);
    ++count_;
  }

 private:
  int count_ GUARDED_BY(mutex_) = 0;
};

counter_t* first_counter = nullptr;
counter_t* second_counter = nullptr;

void bump_first_twice() {
  first_counter->bump();
  first_counter->bump();
}
void bump_second_twice() {
  second_counter->bump();
  second_counter->bump();
}

void two_on_one_monitor() {
  static counter_t c;
  first_counter = &c;
  static thread_of_t a("a", bump_first_twice);
  static thread_of_t b("b", bump_first_twice);
  start(a, b);
}
void two_on_two_monitors() {
  static counter_t c1;
  static counter_t c2;
  first_counter = &c1;
  second_counter = &c2;
  static thread_of_t a("a", bump_first_twice);
  static thread_of_t b("b", bump_second_twice);
  start(a, b);
}
void three_on_one_monitor() {
  static counter_t c;
  first_counter = &c;
  static thread_of_t a("a", bump_first_twice);
  static thread_of_t b("b", bump_first_twice);
  static thread_of_t d("d", bump_first_twice);
  start(a, b, d);
}

// A store that a writer updates in two calls (take out, put back): between
// them it is half done. A reader's entry is guarded by "no update under
// way", but take_out forgets to raise that flag: the guard stays open in the
// middle of the update, and a reader that comes just then sees it half done.
class store_t final : public concurrency::monitor_t {
 public:
  void take_out() EXCLUDES(mutex_) {
    procedure_t p(*this);
    --items_;  // the fault: updating_ = true is missing
  }
  void put_back() EXCLUDES(mutex_) {
    procedure_t p(*this);
    ++items_;
    updating_ = false;
  }
  void touch() EXCLUDES(mutex_) {
    procedure_t p(*this);
    ++touched_;
  }
  // Blocks until the guard opens; returns what it saw.
  [[nodiscard]] int read() EXCLUDES(mutex_) {
    int seen = 0;
    call(read_, &seen);  // the body works on a copy of the parameters
    return seen;
  }

 private:
  [[nodiscard]] bool quiet() const noexcept REQUIRES(mutex_) { return !updating_; }
  concurrency::outcome_t<int*> read_body(int*& seen) REQUIRES(mutex_) {
    *seen = items_;
    return done<int*>();
  }
  int items_ GUARDED_BY(mutex_) = 1;
  int touched_ GUARDED_BY(mutex_) = 0;
  bool updating_ GUARDED_BY(mutex_) = false;
  concurrency::entry_t<store_t, int*> read_{*this, &store_t::quiet, &store_t::read_body, "read"};
};

store_t* store = nullptr;
bool half_seen = false;  // in the child: the reader saw the store half done

// The writer touches the store many times and updates it once, late.
constexpr int touches_before = 10;
void writer() {
  for (int i = 0; i < touches_before; ++i) store->touch();
  store->take_out();
  store->put_back();
}
void reader() {
  if (store->read() != 1) {
    half_seen = true;
    output::write_line("reader saw the store half done");
  }
}
void store_system() {
  static store_t s;
  store = &s;
  static thread_of_t w("writer", writer);
  static thread_of_t r("reader", reader);
  start(w, r);
}
const char* store_check() noexcept {
  return half_seen ? "the reader saw a half-done update" : nullptr;
}

// A deadlock in one order of three threads: each records its arrival; the
// third waits until the arrivals are complete and not in the order c, a, b.
class hall_t final : public concurrency::monitor_t {
 public:
  void arrive(char who) EXCLUDES(mutex_) {
    procedure_t p(*this);
    order_ += who;
  }
  void wait_for_all() EXCLUDES(mutex_) { call(wait_, 0); }

 private:
  [[nodiscard]] bool all_in_a_good_order() const noexcept REQUIRES(mutex_) {
    return order_.size() == 3 && order_ != "cab";
  }
  concurrency::outcome_t<int> wait_body(int&) REQUIRES(mutex_) { return done<int>(); }
  std::string order_ GUARDED_BY(mutex_);
  concurrency::entry_t<hall_t, int> wait_{*this, &hall_t::all_in_a_good_order, &hall_t::wait_body,
                                          "wait for all"};
};

hall_t* hall = nullptr;
void arrive_a() { hall->arrive('a'); }
void arrive_b() { hall->arrive('b'); }
void arrive_c_and_wait() {
  hall->arrive('c');
  hall->wait_for_all();
}
void hall_system() {
  static hall_t h;
  hall = &h;
  static thread_of_t a("a", arrive_a);
  static thread_of_t b("b", arrive_b);
  static thread_of_t c("c", arrive_c_and_wait);
  start(a, b, c);
}

// A printer that writes its line in two parts, two write(2) calls, inside
// its monitor, while another thread writes a line of its own outside any
// monitor: the other line can land between the two parts. Its lock orders
// the printer's callers, not the other writer, so only a schedule that lets a
// thread lose its turn inside the monitor shows it.
class two_part_printer_t final : public concurrency::monitor_t {
 public:
  void print() EXCLUDES(mutex_) {
    procedure_t p(*this);
    output::write_part_to_stdout("printer: first part, ");
    output::write_part_to_stdout("second part\n");
  }
};

two_part_printer_t* two_part_printer = nullptr;
void print_in_two_parts() { two_part_printer->print(); }
void write_status() { output::write_line("status"); }
void two_writers() {
  static two_part_printer_t p;
  two_part_printer = &p;
  output::use_line_sink(output::write_to_stdout);  // every line through write(2)
  static thread_of_t a("printer", print_in_two_parts);
  static thread_of_t b("status", write_status);
  start(a, b);
}
// The same, with standard output kept in a file of the run's own, to be
// read back at its end.
void two_writers_kept() {
  const int kept = ::memfd_create("standard output", 0);
  if (kept >= 0) ::dup2(kept, STDOUT_FILENO);
  two_writers();
}
bool whole_lines(std::string_view out) {
  return out == "printer: first part, second part\nstatus\n" ||
         out == "status\nprinter: first part, second part\n";
}
const char* two_writers_check(std::string_view) noexcept {
  char text[256];
  const ssize_t n = ::pread(STDOUT_FILENO, text, sizeof text, 0);
  if (n < 0) return "standard output was not kept";
  return whole_lines(std::string_view(text, static_cast<std::size_t>(n)))
             ? nullptr
             : "a line torn apart by another";
}

// Printers of the line in two parts, two or three, and the status writer.
// With whole monitor operations as steps: the calls in any order, the status
// line before, between or after them (2 x 3; 6 x 4). With fine steps: the
// calls in any order still (a caller whose call begins while another is
// inside cannot run until the release, which adds nothing), and the status
// line before any of the parts, between two of them, or after them (2 x 5;
// 6 x 7).
template <bool Three>
void printers_and_a_writer() {
  static two_part_printer_t p;
  two_part_printer = &p;
  output::use_line_sink(output::write_to_stdout);
  static thread_of_t a("first printer", print_in_two_parts);
  static thread_of_t b("second printer", print_in_two_parts);
  static thread_of_t c("status", write_status);
  static thread_of_t d("third printer", print_in_two_parts);
  if constexpr (Three) {
    start(a, b, c, d);
  } else {
    start(a, b, c);
  }
}

// Two threads call one monitor whose procedure writes a shared variable, a
// fine step point inside the monitor: where the first loses its turn there,
// the second's call cannot begin until the first releases the lock.
const concurrency::shared_variable_t tally_variable{"tally"};
class tally_t final : public concurrency::monitor_t {
 public:
  void add() EXCLUDES(mutex_) {
    procedure_t p(*this);
    tally_variable.writing();
    ++count_;
  }
  [[nodiscard]] int count() EXCLUDES(mutex_) {
    procedure_t p(*this);
    return count_;
  }

 private:
  int count_ GUARDED_BY(mutex_) = 0;
};
tally_t* tally = nullptr;
void add_once() { tally->add(); }
void two_on_a_held_monitor() {
  static tally_t t;
  tally = &t;
  static thread_of_t a("a", add_once);
  static thread_of_t b("b", add_once);
  start(a, b);
  a.join();
  b.join();
  if (tally->count() != 2) output::write_line("an addition was lost");
}
const char* tally_check(std::string_view table) noexcept {
  return table.empty() ? nullptr : "an addition was lost";
}

explore_report_t explore_body(void (*body)(), unsigned jobs,
                              const char* (*check)() noexcept = nullptr) {
  explore_options_t o;
  o.length = milliseconds(1000);
  o.program.body = body;
  o.program.check_step = check;
  o.jobs = jobs;
  return explore(o);
}

// Follows a schedule in a run of the simulated platform, as railroad-sim
// --schedule does: the listed choice at each point where two or more threads
// can run, the lowest runnable thread once the list is used up.
class follow_t final : public sim::schedule_observer_t {
 public:
  explicit follow_t(const sim::schedule_t& s) : s_(s) {}
  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    if (n >= 2 && next_ < s_.choices.size()) return s_.choices[next_++];
    return runnable[0];
  }
  void step_done(const sim::step_record_t&) noexcept override {}
  void clock_jumped(std::int64_t, std::uint32_t) noexcept override {}

 private:
  const sim::schedule_t& s_;
  std::size_t next_ = 0;
};

sim::run_result_t replay(void (*body)(), const sim::schedule_t& s, unsigned watchdog = 120,
                         bool fine_steps = false) {
  follow_t follow(s);
  sim::run_options_t o;
  o.watchdog_seconds = watchdog;
  o.length = milliseconds(1000);
  o.body = body;
  o.observer = &follow;
  o.fine_steps = fine_steps;
  return sim::run_in_child(o);
}

// The first seed of seeded sampling (1, 2, ...) whose run shows the fault, up
// to `limit`; 0 if none does.
std::uint64_t first_seed(void (*body)(), bool (*shows)(const sim::run_result_t&),
                         std::uint64_t limit) {
  for (std::uint64_t seed = 1; seed <= limit; ++seed) {
    sim::run_options_t o;
    o.length = milliseconds(1000);
    o.seed = seed;
    o.body = body;
    if (shows(sim::run_in_child(o))) return seed;
  }
  return 0;
}

TEST(ExploreMonitors, ClassCountsWorkedOutByHand) {
  struct case_t {
    const char* what;
    void (*body)();
    std::uint64_t classes;
  };
  // Two threads, two calls each on one monitor: the 4! / (2! 2!) orders of
  // the four calls. On two monitors: nothing to order. Three threads, two
  // calls each: 6! / (2! 2! 2!).
  const case_t cases[] = {
      {"two threads, two calls each, one monitor", two_on_one_monitor, 6},
      {"two threads, two calls each, two monitors", two_on_two_monitors, 1},
      {"three threads, two calls each, one monitor", three_on_one_monitor, 90},
  };
  for (const case_t& c : cases) {
    if (sanitized && c.classes > 10) continue;
    for (const unsigned jobs : {1U, 3U}) {
      if (sanitized && jobs != 3) continue;
      const explore_report_t r = explore_body(c.body, jobs);
      EXPECT_TRUE(r.complete) << c.what;
      EXPECT_EQ(r.error, "") << c.what;
      EXPECT_EQ(r.classes, c.classes) << c.what << " at -j " << jobs;
      EXPECT_EQ(r.blocked, 0U) << c.what << ": a run that is no class of its own";
      EXPECT_EQ(r.deadlocks + r.violations, 0U)
          << c.what << ": " << (r.found.empty() ? "" : r.found[0].message + "\n" + r.found[0].err);
    }
  }
}

// Three threads bump one monitor twice each, and the monitor keeps who came
// first and how often d has bumped. The check calls it a fault while d,
// first, has bumped once: in a third of the 90 classes, early, and only for
// a while, within the prefixes of the runs that branch off later. A check
// after each step (check_after) may leave out the steps of a job's prefix,
// which the run that first took them checked, and must find what the check
// of every step finds.
char first_bumper = 0;
int d_bumps = 0;
class first_kept_t final : public concurrency::monitor_t {
 public:
  void bump(char who) EXCLUDES(mutex_) {
    procedure_t p(*this);
    ++count_;
    if (first_bumper == 0) first_bumper = who;
    if (who == 'd') ++d_bumps;
  }

 private:
  int count_ GUARDED_BY(mutex_) = 0;
};
first_kept_t* first_kept = nullptr;
template <char Who>
void bump_as_twice() {
  first_kept->bump(Who);
  first_kept->bump(Who);
}
void three_keeping_the_first() {
  static first_kept_t c;
  first_kept = &c;
  static thread_of_t a("a", bump_as_twice<'a'>);
  static thread_of_t b("b", bump_as_twice<'b'>);
  static thread_of_t d("d", bump_as_twice<'d'>);
  start(a, b, d);
}
const char* d_was_not_first() noexcept {
  return first_bumper == 'd' && d_bumps == 1 ? "d bumped first" : nullptr;
}
const char* d_was_not_first_after(const sim::step_record_t& /*step*/) noexcept {
  return d_was_not_first();
}

TEST(ExploreMonitors, ChecksAfterStepsFindWhatTheCheckOfEveryStepFinds) {
  const auto explore_with = [](bool after) {
    explore_options_t o;
    o.length = milliseconds(1000);
    o.program.body = three_keeping_the_first;
    o.program.check_step = d_was_not_first;
    if (after) o.program.check_after = d_was_not_first_after;
    o.jobs = 2;
    return explore(o);
  };
  const explore_report_t every = explore_with(false);
  const explore_report_t after = explore_with(true);
  EXPECT_EQ(every.classes, 90U);
  EXPECT_EQ(every.violations, 30U);
  EXPECT_EQ(after.classes, every.classes);
  EXPECT_EQ(after.violations, every.violations);
  ASSERT_EQ(after.found.size(), every.found.size());
  for (std::size_t i = 0; i < every.found.size(); ++i) {
    EXPECT_EQ(after.found[i].message, "d bumped first");
    EXPECT_EQ(after.found[i].threads, every.found[i].threads);
  }
}

// With fine steps a step may change a monitor's state without naming it:
// it began inside the monitor, whose lock an earlier step took. A check
// after steps that reads a monitor again only where the step names it (as
// the system's does) must still see the change. a reads p, then q, inside
// `watched`, and marks it bad as it leaves; b writes p, then q, inside
// another monitor. Where b writes p before a reads it and q after, a leaves
// `watched` while b holds its monitor: no check there, and the next one
// comes after b's last step, which names only b's monitor.
const concurrency::shared_variable_t p_variable{"p"};
const concurrency::shared_variable_t q_variable{"q"};
class marked_t final : public concurrency::monitor_t {
 public:
  explicit marked_t(const char* name) noexcept : monitor_t(name) {}
  void read_both_and_mark() EXCLUDES(mutex_) {
    procedure_t p(*this);
    p_variable.reading();
    q_variable.reading();
    bad_ = true;
  }
  void write_both() EXCLUDES(mutex_) {
    procedure_t p(*this);
    p_variable.writing();
    q_variable.writing();
  }
  // For a check between steps, with no lock held.
  [[nodiscard]] bool bad() const EXCLUDES(mutex_) {
    const concurrency::lock_guard_t hold(mutex_);
    return bad_;
  }

 private:
  bool bad_ GUARDED_BY(mutex_) = false;
};
marked_t* watched = nullptr;
marked_t* other_marked = nullptr;
void read_and_mark_watched() { watched->read_both_and_mark(); }
void write_in_other() { other_marked->write_both(); }
void watched_and_other() {
  static marked_t w("watched");
  static marked_t o("other");
  watched = &w;
  other_marked = &o;
  static thread_of_t a("a", read_and_mark_watched);
  static thread_of_t b("b", write_in_other);
  start(a, b);
}
const char* watched_is_bad() noexcept { return watched->bad() ? "watched went bad" : nullptr; }
bool watched_seen_bad = false;
bool watched_read = false;
const char* watched_is_bad_after(const sim::step_record_t& step) noexcept {
  const sim::sim_platform_t* const p = sim::sim_platform_t::installed();
  const std::uint64_t touched = step.touched.reads | step.touched.writes;
  bool named = false;
  for (std::size_t i = 0; i < sim::max_monitors; ++i) {
    const char* const name = p->monitor_name(i);
    if (name != nullptr && std::string_view(name) == "watched") named = (touched >> i & 1U) != 0;
  }
  if (!watched_read || named) watched_seen_bad = watched->bad();
  watched_read = true;
  return watched_seen_bad ? "watched went bad" : nullptr;
}

TEST(ExploreMonitors, WithFineStepsAChecksAfterStepsSeesWhatStepsSinceTheLastCheckChanged) {
  const auto explore_with = [](bool after) {
    explore_options_t o;
    o.length = milliseconds(1000);
    o.program.body = watched_and_other;
    o.program.fine_steps = true;
    o.program.check_step = watched_is_bad;
    if (after) o.program.check_after = watched_is_bad_after;
    o.jobs = 2;
    return explore(o);
  };
  const explore_report_t every = explore_with(false);
  const explore_report_t after = explore_with(true);
  EXPECT_TRUE(every.complete);
  // p by b before a, or after; q likewise: 4 orders, all of them bad at the end.
  EXPECT_EQ(every.classes, 4U);
  EXPECT_EQ(every.violations, 4U);
  EXPECT_EQ(after.classes, every.classes);
  EXPECT_EQ(after.violations, every.violations);
  ASSERT_EQ(after.found.size(), every.found.size());
  for (std::size_t i = 0; i < every.found.size(); ++i) {
    EXPECT_EQ(after.found[i].message, "watched went bad");
    EXPECT_EQ(after.found[i].schedule.choices, every.found[i].schedule.choices);
  }
}

bool shows_half(const sim::run_result_t& r) { return r.out.find("half done") != std::string::npos; }

TEST(ExploreMonitors, FindsAGuardFaultInOneGapBetweenTwoCalls) {
  const explore_report_t r = explore_body(store_system, 2, store_check);
  EXPECT_TRUE(r.complete);
  // The reader's call goes into one of the gaps of the writer's twelve calls.
  EXPECT_EQ(r.classes, touches_before + 3);
  EXPECT_EQ(r.violations, 1U);
  ASSERT_EQ(r.found.size(), 1U);
  EXPECT_EQ(r.found[0].message, "the reader saw a half-done update");
  const sim::run_result_t again = replay(store_system, r.found[0].schedule);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(shows_half(again)) << again.out;
  if (sanitized) return;
  // Seeded sampling finds it rarely: about one seed in 2^(touches + 1).
  const std::uint64_t seed = first_seed(store_system, shows_half, 3000);
  RecordProperty("first_sampling_seed", std::to_string(seed));
  std::printf("guard fault: seeded sampling first finds it at seed %llu (0: not in 3000)\n",
              static_cast<unsigned long long>(seed));
}

TEST(ExploreMonitors, FindsALineTornByAWriteInsideAMonitor) {
  explore_options_t o;
  o.length = milliseconds(1000);
  o.program.body = two_writers_kept;
  o.program.check_end = two_writers_check;
  o.program.fine_steps = true;
  o.jobs = 2;
  const explore_report_t r = explore(o);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.error, "");
  // The status line before the printer's first part, between its parts, or
  // after its second.
  EXPECT_EQ(r.classes, 3U);
  EXPECT_EQ(r.violations, 1U);
  ASSERT_EQ(r.found.size(), 1U);
  EXPECT_EQ(r.found[0].message, "a line torn apart by another");
  const sim::run_result_t again = replay(two_writers, r.found[0].schedule, 120, true);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "printer: first part, status\nsecond part\n");
  // Seeded runs choose only where a thread may lose its turn outside
  // monitors, fine steps or not: none of them tears the line.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    sim::run_options_t seeded;
    seeded.length = milliseconds(1000);
    seeded.seed = seed;
    seeded.body = two_writers;
    seeded.fine_steps = seed % 2 == 0;
    const sim::run_result_t run = sim::run_in_child(seeded);
    EXPECT_TRUE(whole_lines(run.out)) << "seed " << seed << ": " << run.out;
  }
}

TEST(ExploreMonitors, AThreadThatWantsAHeldLockWaitsForItsRelease) {
  explore_options_t o;
  o.length = milliseconds(1000);
  o.program.body = two_on_a_held_monitor;
  o.program.check_end = tally_check;
  o.program.fine_steps = true;
  o.jobs = 2;
  const explore_report_t r = explore(o);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.error, "");
  // The two additions in either order. Where the first loses its turn at
  // the write, the second's call waits for the release without a step of
  // its own, so whether it came while the first was inside or after the
  // release is no class apart; nor is the wait a deadlock.
  EXPECT_EQ(r.classes, 2U);
  EXPECT_EQ(r.blocked, 0U);
  EXPECT_EQ(r.deadlocks + r.violations, 0U)
      << (r.found.empty() ? "" : r.found[0].message + "\n" + r.found[0].err);
}

TEST(ExploreMonitors, FineStepsCountTheOrdersOfTheLinesPartsWorkedOutByHand) {
  struct case_t {
    const char* what;
    void (*body)();
    bool fine;
    std::uint64_t classes;
  };
  const case_t cases[] = {
      {"two printers, whole calls", printers_and_a_writer<false>, false, 6},
      {"two printers, fine steps", printers_and_a_writer<false>, true, 10},
      {"three printers, whole calls", printers_and_a_writer<true>, false, 24},
      {"three printers, fine steps", printers_and_a_writer<true>, true, 42},
  };
  for (const case_t& c : cases) {
    for (const unsigned jobs : {1U, 3U}) {
      if (sanitized && jobs != 3) continue;
      explore_options_t o;
      o.length = milliseconds(1000);
      o.program.body = c.body;
      o.program.fine_steps = c.fine;
      o.jobs = jobs;
      const explore_report_t r = explore(o);
      EXPECT_TRUE(r.complete) << c.what;
      EXPECT_EQ(r.error, "") << c.what;
      EXPECT_EQ(r.classes, c.classes) << c.what << " at -j " << jobs;
      EXPECT_EQ(r.deadlocks + r.violations, 0U)
          << c.what << ": " << (r.found.empty() ? "" : r.found[0].message + "\n" + r.found[0].err);
    }
  }
}

// Each of two threads takes one monitor, writes a variable of its own there
// (a fine point) and calls the other monitor from inside: where each has
// taken its first before either goes on, both wait for ever, a deadlock; a
// third thread whose call of the first monitor begins then waits for its
// lock, and is named with it.
const concurrency::shared_variable_t left_variable{"left"};
const concurrency::shared_variable_t right_variable{"right"};
class nesting_t final : public concurrency::monitor_t {
 public:
  explicit nesting_t(const char* name) noexcept : monitor_t(name) {}
  void nest(const concurrency::shared_variable_t& v, nesting_t& other) EXCLUDES(mutex_) {
    procedure_t p(*this);
    v.writing();
    other.touch();
  }
  void touch() EXCLUDES(mutex_) { procedure_t p(*this); }
};
nesting_t* first_nesting = nullptr;
nesting_t* second_nesting = nullptr;
void nest_first_then_second() { first_nesting->nest(left_variable, *second_nesting); }
void nest_second_then_first() { second_nesting->nest(right_variable, *first_nesting); }
void touch_first() { first_nesting->touch(); }
template <bool WithThird>
void crossed_nesting() {
  static nesting_t m1("first");
  static nesting_t m2("second");
  first_nesting = &m1;
  second_nesting = &m2;
  static thread_of_t a("a", nest_first_then_second);
  static thread_of_t b("b", nest_second_then_first);
  static thread_of_t c("c", touch_first);
  if constexpr (WithThird) {
    start(a, b, c);
  } else {
    start(a, b);
  }
}

TEST(ExploreMonitors, FineStepsFindADeadlockOfTwoLocksAndNameWhoWaitsForOne) {
  explore_options_t o;
  o.length = milliseconds(1000);
  o.program.body = crossed_nesting<false>;
  o.program.fine_steps = true;
  o.jobs = 2;
  const explore_report_t two = explore(o);
  EXPECT_TRUE(two.complete);
  EXPECT_EQ(two.error, "");
  // a whole before b, b whole before a, or each inside its first monitor
  // before either goes on.
  // ThreadSanitizer also reports the two locks' inverted order, as it
  // should, and its report ends the run inside the step that inverts them:
  // each of those two classes may split in two, the main thread's last step
  // run before that end or not. It reports one inversion once in a
  // process, so how many runs it ends depends on which worker process ran
  // which class, and what that process had seen before.
  if (under_tsan) {
    EXPECT_GE(two.classes, 3U);
    EXPECT_LE(two.classes, 5U);
    EXPECT_LE(two.violations, 4U);
  } else {
    EXPECT_EQ(two.classes, 3U);
    EXPECT_EQ(two.violations, 0U);
  }
  EXPECT_EQ(two.deadlocks, 1U);
  const auto deadlock = std::find_if(two.found.begin(), two.found.end(),
                                     [](const found_t& f) { return f.end == run_end_t::deadlock; });
  ASSERT_NE(deadlock, two.found.end());
  EXPECT_NE(deadlock->err.find("a blocked in a monitor's lock"), std::string::npos)
      << deadlock->err;
  EXPECT_NE(deadlock->err.find("b blocked in a monitor's lock"), std::string::npos)
      << deadlock->err;
  const sim::run_result_t again = replay(crossed_nesting<false>, deadlock->schedule, 120, true);
  EXPECT_EQ(again.status, 3) << again.err;

  o.program.body = crossed_nesting<true>;
  const explore_report_t three = explore(o);
  EXPECT_TRUE(three.complete);
  EXPECT_EQ(three.error, "");
  if (!under_tsan) {
    EXPECT_EQ(three.violations, 0U);
  }
  bool named = false;
  for (const found_t& f : three.found) {
    named = named || f.err.find("c blocked in the lock of first") != std::string::npos;
  }
  EXPECT_TRUE(named) << "no deadlock found with c waiting for the lock of first";
}

bool shows_deadlock(const sim::run_result_t& r) { return r.status == 3; }

TEST(ExploreMonitors, FindsADeadlockThatNeedsOneOrderOfThreeThreads) {
  const explore_report_t r = explore_body(hall_system, 2);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.error, "");
  // Four calls on the hall, c's two in order: 4! / 2! orders. c, a, b
  // deadlocks wherever c's wait falls among a's and b's arrivals.
  EXPECT_EQ(r.classes, 12U);
  EXPECT_EQ(r.deadlocks, 3U);
  EXPECT_EQ(r.violations, 0U);
  ASSERT_EQ(r.found.size(), 3U);
  EXPECT_EQ(r.found[0].end, run_end_t::deadlock);
  EXPECT_NE(r.found[0].err.find("wait for all"), std::string::npos) << r.found[0].err;
  const sim::run_result_t again = replay(hall_system, r.found[0].schedule);
  EXPECT_EQ(again.status, 3) << again.err;
  // The report lists each with its schedule and the file to replay it from.
  const std::string text = format_report(r, "1", "faults");
  EXPECT_NE(text.find("deadlocks:          3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndeadlock 3: deadlock: no thread can run"), std::string::npos) << text;
  EXPECT_NE(text.find("replay: railroad-sim --schedule faults/deadlock-1.schedule 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("result: FAULTS FOUND"), std::string::npos) << text;
  EXPECT_EQ(exit_status(r), 1);
  if (sanitized) return;
  const std::uint64_t seed = first_seed(hall_system, shows_deadlock, 3000);
  std::printf("deadlock: seeded sampling first finds it at seed %llu (0: not in 3000)\n",
              static_cast<unsigned long long>(seed));
  // The same report at every number of jobs.
  const explore_report_t one = explore_body(hall_system, 1);
  EXPECT_EQ(one.classes, r.classes);
  ASSERT_EQ(one.found.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(one.found[i].schedule.choices, r.found[i].schedule.choices);
  }
}

// Nothing of one run reaches the next: a program that counts its runs in a
// static and on the heap sees itself run once, in every class, though a
// worker runs many classes in one process.
int bodies_run = 0;
std::vector<int>* heap_marks = nullptr;

void counting_system() {
  ++bodies_run;
  if (heap_marks == nullptr) heap_marks = new std::vector<int>;
  heap_marks->push_back(bodies_run);
  three_on_one_monitor();
}
const char* ran_once() noexcept {
  return bodies_run == 1 && heap_marks != nullptr && heap_marks->size() == 1
             ? nullptr
             : "state of an earlier run was still there";
}

TEST(ExploreMonitors, NothingOfOneRunLeaksIntoTheNext) {
  const explore_report_t r = explore_body(counting_system, 1, ran_once);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.classes, 90U);
  EXPECT_EQ(r.violations, 0U) << (r.found.empty() ? "" : r.found[0].message);
}

// The watchdog's timer ticks in the middle of runs and of the restores
// between them, and leaves them alone: each run of this program spends some
// 12 ms of real time before its threads start, so that the exploration
// (90 classes) lasts several ticks of a 1 s watchdog (a tick a quarter of
// it), none of which finds one run going for the whole second.
void slow_counting_system() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(12);
  while (std::chrono::steady_clock::now() < until) {
  }
  counting_system();
}

TEST(ExploreMonitors, TheWatchdogsTicksLeaveTheRunsAlone) {
  explore_options_t o;
  o.length = milliseconds(1000);
  o.program.body = slow_counting_system;
  o.program.check_step = ran_once;
  o.jobs = 1;
  o.watchdog_seconds = 1;
  const explore_report_t r = explore(o);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.classes, 90U);
  EXPECT_EQ(r.violations, 0U) << (r.found.empty() ? "" : r.found[0].message);
}

// A run that crashes, hangs or never ends under one order of two threads: a
// sets a flag, b looks at it; if b comes first, it aborts, spins without a
// scheduling point, or calls another monitor for ever. The run is reported
// with its schedule and the exploration goes on to the other class.
class flag_t final : public concurrency::monitor_t {
 public:
  void set() EXCLUDES(mutex_) {
    procedure_t p(*this);
    set_ = true;
  }
  [[nodiscard]] bool is_set() EXCLUDES(mutex_) {
    procedure_t p(*this);
    return set_;
  }

 private:
  bool set_ GUARDED_BY(mutex_) = false;
};

flag_t* flag = nullptr;
counter_t* elsewhere = nullptr;
volatile unsigned spin = 0;  // unsigned: it wraps, as a spin of many seconds may

void set_flag() { flag->set(); }
void abort_if_unset() {
  if (!flag->is_set()) std::abort();
}
void spin_if_unset() {
  if (flag->is_set()) return;
  for (;;) spin = spin + 1;
}
void call_for_ever_if_unset() {
  if (flag->is_set()) return;
  for (;;) elsewhere->bump();  // independent of the flag: no new races
}

template <void (*Look)()>
void flag_system() {
  static flag_t f;
  static counter_t c;
  flag = &f;
  elsewhere = &c;
  static thread_of_t a("a", set_flag);
  static thread_of_t b("b", Look);
  start(a, b);
}

TEST(ExploreMonitors, ARunThatDiesIsReportedWithItsScheduleAndTheExplorationGoesOn) {
  struct case_t {
    const char* what;
    void (*body)();
    const char* message;
    int replayed;               // the status of the replayed schedule
    unsigned watchdog_seconds;  // real time a run may take: only the hang needs it short
    std::uint64_t violations;   // classes in which it dies
  };
  // a before b, and b before a: the faulty one is a class like any other.
  // A crash or a hang ends the run inside b's step, which so conflicts with
  // every step: a had started before it or had not and, where it had, the
  // main thread's last step (after both started) ran before it or did not:
  // 3. A run that overruns its steps ends between steps: 1.
  const case_t cases[] = {
      {"crashes", flag_system<abort_if_unset>, "the run was killed by signal 6 (SIGABRT)",
       128 + SIGABRT, 30, 3},
      {"hangs", flag_system<spin_if_unset>,
       "the run did not end within 1 s of real time (watchdog)", 128 + SIGALRM, 1, 3},
      {"overruns its steps", flag_system<call_for_ever_if_unset>,
       "the run took more than 32768 steps", 128 + SIGALRM, 30, 1},
  };
  for (const case_t& c : cases) {
    explore_options_t o;
    o.length = milliseconds(1000);
    o.program.body = c.body;
    o.jobs = 2;
    // Under a sanitizer on a busy machine, 32768 steps can take longer
    // than a second; the watchdog must not cut that run short.
    o.watchdog_seconds = c.watchdog_seconds;
    const explore_report_t r = explore(o);
    EXPECT_EQ(r.error, "") << c.what;
    EXPECT_TRUE(r.complete) << c.what;
    EXPECT_EQ(r.classes, 1 + c.violations) << c.what;
    EXPECT_EQ(r.violations, c.violations) << c.what;
    ASSERT_EQ(r.found.size(), c.violations) << c.what;
    EXPECT_EQ(r.found[0].message, c.message) << c.what;
    EXPECT_EQ(exit_status(r), 1) << c.what;
    // Its schedule runs it again; a hung or endless run ends by the watchdog.
    const sim::run_result_t again = replay(c.body, r.found[0].schedule, 1);
    EXPECT_EQ(again.status, c.replayed) << c.what << "\n" << again.err;
  }
}

// The whole system with a fault of the test's own: a table in which
// traveler 8 prints before traveler 7 counts as a violation. The explorer,
// which starts with the threads in order and reverses the last races first,
// finds such classes among its first runs; railroad-sim --schedule runs the
// lowest of them again and writes that table.
std::size_t line_of_traveler(std::string_view table, int id) {
  std::size_t at = 0;
  for (std::size_t line = 0; at < table.size(); ++line) {
    const std::size_t end = table.find('\n', at);
    const std::string_view text = table.substr(at, end - at);
    const std::size_t bar = text.find('|');
    if (bar != std::string_view::npos && text.find('[') == std::string_view::npos &&
        text.size() > bar + 6 && text.substr(bar + 1, 5) == "     " &&
        text[bar + 6] == static_cast<char>('0' + id)) {
      return line;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::string_view::npos;
}
const char* eight_before_seven(std::string_view table) noexcept {
  return line_of_traveler(table, 8) < line_of_traveler(table, 7) ? "traveler 8 printed first"
                                                                 : nullptr;
}

// With fine steps too: the schedule says so, and railroad-sim follows it so.
TEST(ExploreSystem, AFaultFoundInTheSystemReplaysWithRailroadSim) {
  for (const bool fine : {false, true}) {
    explore_options_t o;
    o.length = milliseconds(50);
    o.program.check_end = eight_before_seven;
    o.program.fine_steps = fine;
    o.jobs = 2;
    o.max_classes = sanitized ? 20 : 60;
    o.max_reported = 1;
    const explore_report_t r = explore(o);
    EXPECT_FALSE(r.complete);
    ASSERT_GT(r.violations, 0U) << "fine steps " << fine;
    ASSERT_EQ(r.found.size(), 1U);
    EXPECT_EQ(r.found[0].message, "traveler 8 printed first");
    EXPECT_EQ(r.found[0].schedule.fine_steps, fine);
    const std::string file = ::testing::TempDir() + "explore_replay.schedule";
    std::ofstream(file) << sim::format_schedule(r.found[0].schedule, "a test's fault");
    const std::string command = std::string(RAILROAD_SIM_TOOL) + " --schedule " + file + " 0.05";
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string table;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) table.append(buffer, n);
    EXPECT_EQ(::pclose(p), 0) << "fine steps " << fine;
    EXPECT_NE(eight_before_seven(table), nullptr) << "fine steps " << fine << "\n" << table;
  }
}

TEST(ExploreSystem, ABoundedExplorationRunsTheSameClassesAtEveryNumberOfJobs) {
  // The first classes of the first circuit: the eight travelers' first lines
  // in many orders, the tables they write as many. Run in parallel, which of
  // them come first would depend on which runs came back first.
  const std::uint64_t bound = sanitized ? 40 : 300;
  std::string first;
  for (const unsigned jobs : {1U, 3U}) {
    explore_options_t o;
    o.length = milliseconds(16500);
    o.program = check::explore_program();
    o.jobs = jobs;
    o.max_classes = bound;
    const explore_report_t r = explore(o);
    EXPECT_EQ(r.classes, bound) << "-j " << jobs;
    EXPECT_TRUE(r.bounded) << "-j " << jobs;
    EXPECT_EQ(exit_status(r), 3) << "-j " << jobs;
    const std::string text = format_report(r, "16.5", "");
    EXPECT_NE(
        text.find("classes run:        " + std::to_string(bound) + " (incomplete: the first " +
                  std::to_string(bound) + " of the sequential order)\n"),
        std::string::npos)
        << text;
    if (first.empty()) {
      first = text;
    } else {
      EXPECT_EQ(text, first) << "-j " << jobs;
    }
  }
}

}  // namespace
}  // namespace railroad::explore
