// The exploration with states merged at every jump of the clock, against the
// exploration of every class from the start, on small programs of the tests'
// own: monitors and lines in phases with jumps of the clock between them.
// The counts of classes and of distinct tables must be the same; where the
// same table is written with its lines split differently between instants,
// it is one table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "concurrency/exit_status.hpp"
#include "concurrency/monitor.hpp"
#include "concurrency/mutex.hpp"
#include "concurrency/platform.hpp"
#include "concurrency/thread.hpp"
#include "explore/command.hpp"
#include "explore/explorer.hpp"
#include "explore/snapshot.hpp"
#include "explore/stateful.hpp"
#include "output/text_output.hpp"
#include "sim/replay.hpp"
#include "sim/run_in_child.hpp"
#include "sim/schedule.hpp"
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

// Two threads in one instant, each bumping the counter and writing a line,
// twice: inside the instant the states meet again (the count forgets the
// order of the bumps) while the lines keep their order, so that paths that
// wrote differently pass through one state.
template <char name>
void bump_and_write() {
  static const char line[] = {name, '\0'};
  for (int i = 0; i < 2; ++i) {
    (void)counter->bump();
    output::write_line(line);
  }
}
void meeting_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", bump_and_write<'a'>);
  static thread_of_t b("b", bump_and_write<'b'>);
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

// A deadlock after a jump of the clock, in one order of two threads: both
// arrive at the hall at 0 ms (the hall keeps the order, so the states of the
// jump stay apart) and again at 10 ms, when b waits until the second round
// is complete and a came first in it.
class hall_t final : public concurrency::monitor_t {
 public:
  void arrive(char who) EXCLUDES(mutex_) {
    procedure_t p(*this);
    order_ += who;
  }
  void wait_for_the_round() EXCLUDES(mutex_) { call(wait_, 0); }

 private:
  [[nodiscard]] bool round_in_a_good_order() const noexcept REQUIRES(mutex_) {
    return order_.size() == 4 && order_[2] == 'a';
  }
  concurrency::outcome_t<int> wait_body(int&) REQUIRES(mutex_) { return done<int>(); }
  std::string order_ GUARDED_BY(mutex_);
  concurrency::entry_t<hall_t, int> wait_{*this, &hall_t::round_in_a_good_order, &hall_t::wait_body,
                                          "wait for the round"};
};

hall_t* hall = nullptr;
template <char who>
void arrive_twice() {
  hall->arrive(who);
  sleep_ms(10);
  hall->arrive(who);
  if (who == 'b') hall->wait_for_the_round();
}
void hall_system() {
  static hall_t h;
  hall = &h;
  static thread_of_t a("a", arrive_twice<'a'>);
  static thread_of_t b("b", arrive_twice<'b'>);
  start(a, b);
}

// Two threads in three phases: lines in either order, a shared count, lines
// again.
void phased_two_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", phased<'a'>);
  static thread_of_t b("b", phased<'b'>);
  start(a, b);
}

// A thread that bumps the counter and ends the program while another can
// still run: the other's steps that ran before the end are in the run, the
// rest are not.
void bump_and_end() {
  (void)counter->bump();
  concurrency::platform().end_process(concurrency::exit_status::failure);
}
void bump_then_write() {
  (void)counter->bump();
  output::write_line("b");
}
void ending_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", bump_and_end);
  static thread_of_t b("b", bump_then_write);
  start(a, b);
}
void ending_of_three_system() {
  static counter_t c;
  counter = &c;
  static thread_of_t a("a", bump_then_write);
  static thread_of_t b("b", bump_and_end);
  static thread_of_t d("c", bump_then_write);
  start(a, b, d);
}

// Each thread bumps a counter of its own twice: no other thread touches
// a bump, so each is taken alone, and there is one class.
counter_t* own[2] = {};
template <int n>
void bump_own_twice() {
  (void)own[n]->bump();
  (void)own[n]->bump();
}
void own_counters_system() {
  static counter_t c[2];
  own[0] = &c[0];
  own[1] = &c[1];
  static thread_of_t a("a", bump_own_twice<0>);
  static thread_of_t b("b", bump_own_twice<1>);
  start(a, b);
}

// a bumps the counter; b bumps a counter of its own, then the shared one.
// Taken before b has touched the shared counter, a's bump looks like a step
// that no other thread touches (where nothing was learnt before) until b's
// bump of it: the bumps of the shared counter in either order, 2 classes.
void bump_shared() { (void)counter->bump(); }
void bump_own_then_shared() {
  (void)own[0]->bump();
  (void)counter->bump();
}
void bumped_later_system() {
  static counter_t c[2];
  counter = &c[0];
  own[0] = &c[1];
  static thread_of_t a("a", bump_shared);
  static thread_of_t b("b", bump_own_then_shared);
  start(a, b);
}

// --------------------------------------------------------------- brute force

// Every schedule of a program, one run each in a child process of its own:
// at the k-th point where two or more threads can run, the child takes the
// runnable thread at position choice[k] (the lowest once the choices run out)
// and tells on standard error how many could run there, and every step.
class every_order_t final : public sim::schedule_observer_t {
 public:
  explicit every_order_t(const std::vector<std::size_t>& choices) : choices_(choices) {}

  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    if (n < 2) return runnable[0];
    const std::size_t pick = point_ < choices_.size() ? choices_[point_] : 0;
    ++point_;
    say("P %zu %zu\n", n, pick);
    return runnable[pick < n ? pick : 0];
  }
  void step_done(const sim::step_record_t& s) noexcept override {
    say("S %u %llu %llu %lld\n", static_cast<unsigned>(s.thread),
        static_cast<unsigned long long>(s.touched.reads),
        static_cast<unsigned long long>(s.touched.writes), static_cast<long long>(s.clock_ns));
  }
  void clock_jumped(std::int64_t, std::uint32_t) noexcept override {}

 private:
  template <class... Args>
  static void say(const char* format, Args... args) noexcept {
    char text[128];
    const int n = std::snprintf(text, sizeof text, format, args...);
    if (n > 0) (void)!::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
  }
  const std::vector<std::size_t>& choices_;
  std::size_t point_ = 0;
};

struct brute_counts_t {
  std::uint64_t schedules = 0;
  std::uint64_t classes = 0;  // distinct happens-before orders
  std::uint64_t tables = 0;   // distinct tables of runs that did not deadlock
  std::uint64_t deadlocks = 0;
};

// Runs every schedule of `body` for `length`. Two schedules are one class
// when they run the same steps (thread, its n-th step, footprint, moment) and
// put every two dependent steps of different threads in the same order.
brute_counts_t every_schedule(void (*body)(), concurrency::time_span_t length, std::uint64_t most) {
  std::set<std::string> classes;
  std::set<std::string> tables;
  std::set<std::string> deadlocked;
  brute_counts_t counts;
  std::vector<std::size_t> choices;
  for (;;) {
    every_order_t order(choices);
    sim::run_options_t o;
    o.length = length;
    o.body = body;
    o.observer = &order;
    const sim::run_result_t r = sim::run_in_child(o);
    ++counts.schedules;
    struct step_t {
      unsigned thread;
      unsigned nth;
      sim::footprint_t touched;
      long long clock;
    };
    std::vector<step_t> steps;
    std::vector<std::pair<std::size_t, std::size_t>> points;  // runnable, taken
    std::istringstream err(r.err);
    std::string word;
    unsigned nth[64] = {};
    while (err >> word) {
      if (word == "P") {
        std::size_t n = 0;
        std::size_t pick = 0;
        err >> n >> pick;
        points.emplace_back(n, pick);
      } else if (word == "S") {
        step_t s{};
        unsigned long long reads = 0;
        unsigned long long writes = 0;
        err >> s.thread >> reads >> writes >> s.clock;
        s.touched = {reads, writes};
        s.nth = nth[s.thread % 64]++;
        steps.push_back(s);
      }
    }
    std::ostringstream key;
    std::vector<std::tuple<unsigned, unsigned, unsigned long long, unsigned long long, long long>>
        ids;
    for (const step_t& s : steps)
      ids.emplace_back(s.thread, s.nth, s.touched.reads, s.touched.writes, s.clock);
    std::sort(ids.begin(), ids.end());
    for (const auto& [t, n, rd, wr, c] : ids)
      key << t << '.' << n << ':' << rd << ',' << wr << '@' << c << ' ';
    key << '|';
    // The ordered pairs as a set: listed in the order of the run, the same
    // order of dependent steps would read differently in two schedules.
    std::vector<std::tuple<unsigned, unsigned, unsigned, unsigned>> before;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      for (std::size_t j = i + 1; j < steps.size(); ++j) {
        if (steps[i].thread != steps[j].thread && steps[i].touched.depends_on(steps[j].touched)) {
          before.emplace_back(steps[i].thread, steps[i].nth, steps[j].thread, steps[j].nth);
        }
      }
    }
    std::sort(before.begin(), before.end());
    for (const auto& [t, n, u, m] : before) key << t << '.' << n << '<' << u << '.' << m << ' ';
    classes.insert(key.str());
    if (r.status == 3) {
      deadlocked.insert(key.str());
    } else {
      tables.insert(r.out);
    }
    // The next schedule, depth first: the last point with a choice not yet taken.
    while (!points.empty() && points.back().second + 1 >= points.back().first) points.pop_back();
    if (points.empty() || counts.schedules == most) break;
    choices.clear();
    for (const auto& [n, pick] : points) choices.push_back(pick);
    ++choices.back();
  }
  counts.classes = classes.size();
  counts.tables = tables.size();
  counts.deadlocks = deadlocked.size();
  return counts;
}

struct case_t {
  const char* what;
  void (*body)();
  std::uint64_t classes;  // worked out by hand
};

// `body`'s first 100 ms explored with states merged, each instant as a tree
// of runs or as a graph of merged states; a graph with nothing learnt first
// (more of its steps taken alone prove wrong and it is explored again).
stateful_report_t explore_merged(void (*body)(), bool tree, bool learn_first = true) {
  stateful_options_t s;
  s.length = milliseconds(100);
  s.program.body = body;
  s.instants = tree ? instants_t::tree : instants_t::graph;
  s.learn_first = learn_first;
  return explore_states(s);
}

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
      // the orders of the 4 bumps and of the 4 lines that some run has
      {"bumps and lines meeting inside an instant", meeting_system, 26},
  };
  for (const case_t& c : cases) {
    explore_options_t o;
    o.length = milliseconds(100);
    o.program.body = c.body;
    o.jobs = 1;
    const explore_report_t plain = explore(o);
    ASSERT_TRUE(plain.complete) << c.what;
    EXPECT_EQ(plain.classes, c.classes) << c.what;

    for (const bool tree : {false, true}) {
      const stateful_report_t merged = explore_merged(c.body, tree);
      EXPECT_EQ(merged.error, "") << c.what << tree;
      EXPECT_EQ(merged.classes, std::to_string(plain.classes)) << c.what << tree;
      EXPECT_EQ(merged.tables, std::to_string(plain.tables)) << c.what << tree;
      EXPECT_EQ(merged.deadlocks + merged.violations, 0U) << c.what << tree;
    }
  }
}

// An outcome of the tests' own: the third and fourth lines of the table,
// settled once both are written ("none" where the table ends before).
void third_and_fourth(std::string_view table, char* out, std::size_t size) noexcept {
  std::string_view lines = "none";
  std::size_t from = 0;
  std::size_t at = 0;
  for (int n = 1; n <= 4; ++n) {
    const std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) break;
    if (n == 2) from = end + 1;
    at = end + 1;
    if (n == 4) lines = table.substr(from, at - from);
  }
  const std::size_t n = std::min(lines.size(), size - 1);
  lines.copy(out, n);
  out[n] = '\0';
}
// The same, asked of the whole table by the explorer: counted.
int whole_asked = 0;
void fourth_line(std::string_view table, char* out, std::size_t size) noexcept {
  ++whole_asked;
  third_and_fourth(table, out, size);
}
bool fourth_written(std::string_view table) {
  return std::count(table.begin(), table.end(), '\n') >= 4;
}
// The same read as the table is written: what it has read, kept whole.
class fourth_reader_t final : public outcome_reader_t {
 public:
  fourth_reader_t() = default;
  explicit fourth_reader_t(std::string read) : read_(std::move(read)) {}
  [[nodiscard]] std::unique_ptr<outcome_reader_t> copy() const override {
    return std::make_unique<fourth_reader_t>(read_);
  }
  void take(std::string_view text) override { read_ += text; }
  [[nodiscard]] bool settled() const override { return fourth_written(read_); }
  void outcome(char* out, std::size_t size) const noexcept override {
    third_and_fourth(read_, out, size);
  }
  // The first two lines decide nothing: tables that differ only there merge.
  [[nodiscard]] std::string key() const override {
    std::size_t at = 0;
    for (int n = 0; n < 2; ++n) {
      const std::size_t end = read_.find('\n', at);
      if (end == std::string::npos) return std::to_string(n);
      at = end + 1;
    }
    return "2" + read_.substr(at);
  }

 private:
  std::string read_;
};
std::unique_ptr<outcome_reader_t> fourth_reader() { return std::make_unique<fourth_reader_t>(); }

// The outcomes with states merged, asked of whole tables or read as they
// are written: the classes of each as the exploration from the start counts
// them, and the same distinct tables either way; with the reader, no table
// that has its fourth line is asked whole (at the end of the span). The
// fourth line comes after an instant with no line (phased), or in a piece
// that holds two (prefix).
TEST(ExploreStates, CountsTheOutcomesAsTheExplorationFromTheStart) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  for (void (*body)() : {phased_system, prefix_system, meeting_system}) {
    explore_options_t o;
    o.length = milliseconds(100);
    o.program.body = body;
    o.program.outcome = third_and_fourth;
    o.jobs = 1;
    const explore_report_t plain = explore(o);
    ASSERT_TRUE(plain.complete);
    std::map<std::string, std::string> classes;
    for (const auto& [name, n] : plain.outcomes) classes[name] = std::to_string(n);
    for (const bool tree : {false, true}) {
      stateful_options_t s;
      s.length = milliseconds(100);
      s.program.body = body;
      s.program.outcome = fourth_line;
      s.outcome_settled = fourth_written;
      s.instants = tree ? instants_t::tree : instants_t::graph;
      const stateful_report_t whole = explore_states(s);
      s.outcome_reader = fourth_reader;
      whole_asked = 0;
      const stateful_report_t read = explore_states(s);
      if (!whole.outcomes.contains("none")) {
        EXPECT_EQ(whole_asked, 0) << tree;
      }
      std::map<std::string, std::string> merged;
      for (const auto& [name, n] : whole.outcomes) merged[name] = n.classes;
      EXPECT_EQ(merged, classes) << tree;
      ASSERT_EQ(read.outcomes.size(), whole.outcomes.size()) << tree;
      for (const auto& [name, n] : whole.outcomes) {
        ASSERT_TRUE(read.outcomes.contains(name)) << name;
        EXPECT_EQ(read.outcomes.at(name).classes, n.classes) << name;
        EXPECT_EQ(read.outcomes.at(name).tables, n.tables) << name;
      }
      EXPECT_GT(whole.outcomes.size(), 1U) << tree;
    }
  }
}

TEST(ExploreStates, CountsTheSameClassesAndTablesAsEverySchedule) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  const case_t cases[] = {
      {"two threads in three phases", phased_two_system, 8},
      {"bumps in four instants", bumpers_system, 16},
      {"one line early or late", split_system, 2},
      {"lines that are prefixes of others", prefix_system, 8},
      // 2 orders of the first round; in each, a's call before b's two, between
      // them or after them: b first deadlocks.
      {"a deadlock after a jump", hall_system, 6},
      // the orders of the 4 bumps and of the 4 lines that some run has
      {"bumps and lines meeting inside an instant", meeting_system, 26},
      {"bumps of counters of their own", own_counters_system, 1},
      {"a bump that only later meets another", bumped_later_system, 2},
  };
  for (const case_t& c : cases) {
    const brute_counts_t brute = every_schedule(c.body, milliseconds(100), 20000);
    ASSERT_LT(brute.schedules, 20000U) << c.what << ": too many schedules to run them all";
    EXPECT_EQ(brute.classes, c.classes) << c.what << ", " << brute.schedules << " schedules";
    for (const bool tree : {false, true}) {
      for (const bool learn_first : {true, false}) {
        if (tree && !learn_first) continue;
        const stateful_report_t merged = explore_merged(c.body, tree, learn_first);
        const std::string how = tree ? " (tree)" : learn_first ? " (graph)" : " (graph, unlearnt)";
        EXPECT_EQ(merged.error, "") << c.what << how;
        EXPECT_EQ(merged.classes, std::to_string(brute.classes)) << c.what << how;
        EXPECT_EQ(merged.tables, std::to_string(brute.tables)) << c.what << how;
        EXPECT_EQ(merged.deadlocks, brute.deadlocks) << c.what << how;
      }
    }
  }
}

TEST(ExploreStates, AStepTakenAloneThatALaterStepMeetsIsExploredAgain) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  for (const bool learn_first : {true, false}) {
    stateful_options_t s;
    s.length = milliseconds(100);
    s.instants = instants_t::graph;
    s.learn_first = learn_first;
    s.program.body = own_counters_system;
    const stateful_report_t apart = explore_states(s);
    EXPECT_EQ(apart.classes, "1") << learn_first;
    EXPECT_EQ(apart.graphs_again, 0U) << learn_first;
    s.program.body = bumped_later_system;
    const stateful_report_t later = explore_states(s);
    EXPECT_EQ(later.classes, "2") << learn_first;
    // Learnt first, b's bump of the shared counter is known from the start.
    EXPECT_EQ(later.graphs_again, learn_first ? 0U : 1U) << learn_first;
  }
}

TEST(ExploreStates, CountsAsEveryScheduleWhereTheProgramEndsItself) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  // A class is the steps that ran before the end (the end conflicts with
  // every step: one that ran before it is in the run, one that did not is
  // not) and the order of the dependent ones among them. One can still run:
  // b ran 0 to 3 steps (start, bump, line); once b has started, the main
  // thread's last step (after every start) ran or did not: 1 + 3 * 2 = 7.
  // Two can still run: a and c each ran 0 to 3 steps; where both bumped, 2
  // orders of the bumps, where both wrote, 2 of the lines; the main thread's
  // last step doubles those where both started: 4 + 3 + 2 * (5 + 3 * 2 + 4)
  // = 37.
  const case_t cases[] = {
      {"one thread ends the program, one can still run", ending_system, 7},
      {"one thread ends the program, two can still run", ending_of_three_system, 37},
  };
  for (const case_t& c : cases) {
    const brute_counts_t brute = every_schedule(c.body, milliseconds(100), 20000);
    ASSERT_LT(brute.schedules, 20000U) << c.what << ": too many schedules to run them all";
    EXPECT_EQ(brute.classes, c.classes) << c.what << ", " << brute.schedules << " schedules";
    explore_options_t o;
    o.length = milliseconds(100);
    o.program.body = c.body;
    o.jobs = 1;
    const explore_report_t plain = explore(o);
    EXPECT_TRUE(plain.complete) << c.what;
    EXPECT_EQ(plain.classes, brute.classes) << c.what;
    for (const bool tree : {false, true}) {
      const stateful_report_t merged = explore_merged(c.body, tree);
      EXPECT_EQ(merged.error, "") << c.what << tree;
      EXPECT_EQ(merged.classes, std::to_string(brute.classes)) << c.what << tree;
    }
  }
}

// Runs `body` along `schedule` as railroad-sim --schedule does, in a child;
// its exit status.
int replayed(void (*body)(), const sim::schedule_t& schedule, concurrency::time_span_t length) {
  char path[] = "/tmp/explore-states-schedule-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  const std::string text = sim::format_schedule(schedule, "a fault found with states merged");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return -1;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    sim::replay_program_t p;
    p.body = body;
    ::_exit(sim::replay_main(path, length, p));
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ::unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ExploreStates, ADeadlockFoundReplaysFromTheStart) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  stateful_options_t s;
  s.length = milliseconds(100);
  s.program.body = hall_system;
  const stateful_report_t r = explore_states(s);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.classes, "6");
  EXPECT_EQ(r.deadlocks, 4U);  // 2 classes of the second round from each of 2 states
  ASSERT_FALSE(r.found.empty());
  for (const found_t& f : r.found) {
    EXPECT_EQ(f.end, run_end_t::deadlock);
    EXPECT_EQ(replayed(hall_system, f.schedule, s.length), concurrency::exit_status::deadlock)
        << "a schedule of " << f.schedule.choices.size() << " choices";
  }
  // The lowest schedule runs to the end of the span.
  EXPECT_EQ(replayed(hall_system, sim::schedule_t{}, s.length), concurrency::exit_status::success);
}

// A rule of the tests' own on the tables of the three phases, which needs
// the whole table: the thread that wrote first must not write last, and
// where a wrote first, c's last line must not come before b's. Read piece by
// piece, it keeps the first writer and the last line read; the same rule on
// the whole table checks the replays.
const char* phases_rule(char first, char last, bool c_before_b) {
  if (first == 'a' && c_before_b) return "c before b after a first";
  if (last != 0 && last == first) return "the first writer wrote last";
  return nullptr;
}
class phases_checker_t final : public table_checker_t {
 public:
  [[nodiscard]] std::unique_ptr<table_checker_t> copy() const override {
    auto c = std::make_unique<phases_checker_t>();
    c->first_ = first_;
    c->last_ = last_;
    c->seen_b3_ = seen_b3_;
    c->why_ = why_;
    return c;
  }
  [[nodiscard]] bool take(std::string_view lines) override {
    for (std::size_t at = 0; at + 3 < lines.size() + 1; at = lines.find('\n', at) + 1) {
      const char who = lines[at];
      const bool third = lines[at + 2] == '3';
      if (first_ == 0) first_ = who;
      if (third) last_ = who;
      if (third && who == 'b') seen_b3_ = true;
      if (first_ == 'a' && third && who == 'c' && !seen_b3_) {
        why_ = "c before b after a first";
        return false;
      }
      if (lines.find('\n', at) == std::string_view::npos) break;
    }
    return true;
  }
  [[nodiscard]] bool finish() override {
    if (const char* why = phases_rule(first_, last_, false)) {
      why_ = why;
      return false;
    }
    return true;
  }
  [[nodiscard]] const std::string& why() const noexcept override { return why_; }
  [[nodiscard]] std::string key() const override {
    // The last line read decides nothing until the end: only a third line
    // sets what finish reads.
    return {first_, last_, seen_b3_ ? '1' : '0'};
  }

 private:
  char first_ = 0;
  char last_ = 0;
  bool seen_b3_ = false;
  std::string why_;
};
std::unique_ptr<table_checker_t> phases_checker() { return std::make_unique<phases_checker_t>(); }
const char* phases_end_check(std::string_view table) noexcept {
  if (table.size() < 3) return nullptr;
  const char first = table[0];
  const std::size_t b3 = table.find("b 3");
  const std::size_t c3 = table.find("c 3");
  const std::size_t last = table.rfind('\n', table.size() - 2);
  const char last_who = table[last == std::string_view::npos ? 0 : last + 1];
  return phases_rule(first, last_who, c3 != std::string_view::npos && c3 < b3);
}

TEST(ExploreStates, TheEndCheckOfTheTableFindsAPlantedFaultAcrossInstants) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  // From the start: 16 of the 36 tables break the rule (a first, c before b:
  // 2 x 3; the first writer last: 6 x 2; both: 2).
  explore_options_t o;
  o.length = milliseconds(100);
  o.program.body = phased_system;
  o.program.check_end = phases_end_check;
  o.jobs = 1;
  const explore_report_t plain = explore(o);
  ASSERT_TRUE(plain.complete);
  EXPECT_EQ(plain.tables, 36U);
  EXPECT_EQ(plain.violations, 16U * 6U);  // each table by 3! orders of the bumps

  stateful_options_t s;
  s.length = o.length;
  s.program.body = phased_system;
  s.program.table_checker = phases_checker;
  s.max_reported = 100;
  const stateful_report_t r = explore_states(s);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.tables, "36");
  EXPECT_EQ(r.violations, 0U);  // no invariant
  EXPECT_GT(r.table_faults, 0U);
  ASSERT_FALSE(r.found.empty());
  std::set<std::string> why;
  for (const found_t& f : r.found) {
    EXPECT_EQ(f.end, run_end_t::violation);
    why.insert(f.message);
    // Replayed from the start, the schedule writes a table the whole check refuses.
    sim::run_options_t again;
    again.length = s.length;
    again.body = phased_system;
    struct follow_t final : public sim::schedule_observer_t {
      explicit follow_t(const sim::schedule_t& s) : s_(s) {}
      std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
        if (n >= 2 && next_ < s_.choices.size()) return s_.choices[next_++];
        return runnable[0];
      }
      void step_done(const sim::step_record_t&) noexcept override {}
      void clock_jumped(std::int64_t, std::uint32_t) noexcept override {}
      const sim::schedule_t& s_;
      std::size_t next_ = 0;
    } follow(f.schedule);
    again.observer = &follow;
    const sim::run_result_t run = sim::run_in_child(again);
    EXPECT_NE(phases_end_check(run.out), nullptr) << f.message << "\n" << run.out;
  }
  EXPECT_TRUE(why.contains("the table is not well formed: c before b after a first"));
  EXPECT_TRUE(why.contains("the table is not well formed: the first writer wrote last"));

  // Without the fault planted, nothing is found.
  s.program.table_checker = nullptr;
  const stateful_report_t clean = explore_states(s);
  EXPECT_EQ(clean.table_faults, 0U);
  EXPECT_TRUE(clean.found.empty());
}

TEST(ExploreStates, MergesWhatTheOrderOfTheStepsForgets) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  stateful_options_t s;
  s.length = milliseconds(100);
  s.program.body = bumpers_system;
  // The paths double at every instant; the states at a jump do not (the
  // monitor remembers which thread came last, nothing more). The work per
  // instant stays bounded: from each of at most 2 states, 2 runs of the
  // instant's tree, or 2 orders of the bumps in the instant's graph, each
  // at most 2 steps of it (a bump, the other's bump).
  for (const bool tree : {true, false}) {
    s.instants = tree ? instants_t::tree : instants_t::graph;
    const stateful_report_t r = explore_states(s);
    EXPECT_EQ(r.classes, "16") << tree;
    EXPECT_EQ(r.tables, "1") << tree;
    EXPECT_LE(r.max_states, 2U) << tree;
    EXPECT_LE(tree ? r.runs : r.steps, tree ? 2U * 2U * 4U : 2U * 2U * 2U * 4U) << tree;
  }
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
  EXPECT_EQ(moved.steps, still.steps);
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

// What an exploration counts and finds, whatever it merged: the classes,
// the tables and how the runs end, the faults listed with their schedules.
std::string what_was_found(const stateful_report_t& r) {
  std::ostringstream s;
  s << "error " << r.error << "\nclasses " << r.classes << "\ntables " << r.tables << "\nspan over "
    << r.span_over << "\ndeadlocks " << r.deadlocks << "\nviolations " << r.violations
    << "\ntable faults " << r.table_faults << "\n";
  for (const auto& [status, n] : r.ended) s << "ended " << status << ": " << n << "\n";
  for (const found_t& f : r.found) {
    s << (f.end == run_end_t::deadlock ? "deadlock " : "violation ") << f.message << ":";
    for (const std::uint8_t c : f.schedule.choices) s << ' ' << static_cast<int>(c);
    s << "\n";
  }
  return s.str();
}

// What one exploration counts and finds, explored in a child forked from this
// same memory, as the next call's is: a heap laid out otherwise could merge
// otherwise, and the runs that stand for a state (the schedules listed) follow.
std::string found_in_a_child(const stateful_options_t& options) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string text = what_was_found(explore_states(options));
    const bool written =
        ::write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  return text;
}

// The check follows merged pairs on with runs of its own: what they write,
// where they end and the slots they fill are the check's alone, so the
// exploration counts and lists the same with it as without it. (A build
// that read the instant's lines from the worker's buffer after checking a
// merge took the check's last lines as the merged run's.)
struct checked_t {
  const char* what;
  void (*body)();
  std::unique_ptr<table_checker_t> (*checker)();
};
// Returns how many merges the check followed.
std::uint64_t expect_the_same_with_the_check(const checked_t& c, unsigned jobs) {
  SCOPED_TRACE(std::string(c.what) + " at -j " + std::to_string(jobs));
  stateful_options_t s;
  s.length = milliseconds(100);
  s.program.body = c.body;
  s.program.table_checker = c.checker;
  s.max_reported = 100;
  s.jobs = jobs;
  const std::string plain = found_in_a_child(s);
  s.check_merges = 50;
  const std::string checked = found_in_a_child(s);
  EXPECT_NE(plain, "");
  EXPECT_EQ(checked, plain);
  // The check itself, here in this process.
  const stateful_report_t r = explore_states(s);
  EXPECT_EQ(r.merge_error, "");
  return r.merges_checked;
}
TEST(ExploreStates, CheckMergesChangesNothingTheExplorationCountsOrFinds) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  const checked_t cases[] = {
      {"three phases, a table rule broken", phased_system, phases_checker},
      {"bumps in four instants", bumpers_system, nullptr},
      {"lines that are prefixes of others", prefix_system, nullptr},
  };
  // Some cases merge only in an optimised build (stale frames keep states apart
  // otherwise): the check must have followed merges somewhere.
  std::uint64_t checked = 0;
  for (const checked_t& c : cases) {
    for (const unsigned jobs : {1U, 3U}) checked += expect_the_same_with_the_check(c, jobs);
  }
  EXPECT_GT(checked, 0U);
}

// The reports of one exploration on one worker and on three, each explored
// in a child forked from this same memory: the workers start from the
// caller's memory, and a heap laid out otherwise could merge otherwise.
std::array<std::string, 2> reports_on_one_and_three(const stateful_options_t& options) {
  std::array<int[2], 2> pipes{};
  std::array<pid_t, 2> children{};
  std::fflush(nullptr);
  for (std::size_t i = 0; i < 2; ++i) {
    if (::pipe(pipes[i]) != 0) return {};
    children[i] = ::fork();
    if (children[i] == 0) {
      stateful_options_t o = options;
      o.jobs = i == 0 ? 1 : 3;
      const stateful_report_t r = explore_states(o);
      const std::string text = r.error.empty() ? format_stateful_report(r, "0.1", true, "")
                                               : "explorer failed: " + r.error;
      const bool written =
          ::write(pipes[i][1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(pipes[i][1]);
  }
  std::array<std::string, 2> reports;
  for (std::size_t i = 0; i < 2; ++i) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipes[i][0], buffer, sizeof buffer)) > 0) {
      reports.at(i).append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipes[i][0]);
    int status = -1;
    ::waitpid(children.at(i), &status, 0);
  }
  return reports;
}

// Workers take the runs in any order and finish them in any order; the
// report must not tell: the same counts, states, faults listed (the lowest
// of more than can be listed) and merges checked on one worker as on three.
TEST(ExploreStates, TheReportIsTheSameOnOneWorkerAsOnThree) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshots under a sanitizer";
  struct same_t {
    const char* what;
    void (*body)();
    std::unique_ptr<table_checker_t> (*checker)();
    std::uint64_t check_merges;
  };
  const same_t cases[] = {
      {"three phases, a table rule broken", phased_system, phases_checker, 0},
      {"three phases, merges checked", phased_system, nullptr, 20},
      {"a deadlock after a jump", hall_system, nullptr, 0},
      {"lines that are prefixes of others", prefix_system, nullptr, 0},
      {"a merged pair that goes apart", errno_system, nullptr, 10},
  };
  for (const same_t& c : cases) {
    stateful_options_t s;
    s.length = milliseconds(100);
    s.program.body = c.body;
    s.program.table_checker = c.checker;
    s.check_merges = c.check_merges;
    s.max_reported = 2;
    const std::array<std::string, 2> reports = reports_on_one_and_three(s);
    EXPECT_EQ(reports[0].find("explorer failed"), std::string::npos) << c.what << reports[0];
    EXPECT_NE(reports[0], "") << c.what;
    EXPECT_EQ(reports[0], reports[1]) << c.what;
  }
}

}  // namespace
}  // namespace railroad::explore
