// The simulated platform on small systems of the tests' own: the clock, the
// choice of the next thread, the end of a run, deadlocks, and misuse.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/monitor.hpp"
#include "concurrency/mutex.hpp"
#include "concurrency/platform.hpp"
#include "concurrency/thread.hpp"
#include "output/text_output.hpp"
#include "sim/arguments.hpp"
#include "sim/run_in_child.hpp"
#include "sim/schedule.hpp"
#include "sim/sim_platform.hpp"

namespace railroad::sim {
namespace {

using concurrency::platform;

constexpr time_span_t seconds(std::int64_t s) { return concurrency::milliseconds(s * 1000); }

time_point_t at(std::int64_t s) { return sim_platform_t::origin + seconds(s); }

// One whole line: `who`, then the simulated time in milliseconds.
void say(const char* who) noexcept {
  const auto ms = (platform().now() - sim_platform_t::origin).nanoseconds() / 1'000'000;
  output::write_text(who);
  output::write_line(output::number_image(ms));
}

// A thread whose run is a plain function of the test.
class thread_of_t final : public concurrency::thread_t {
 public:
  thread_of_t(const char* name, void (*body)(const char* name)) noexcept
      : thread_t(name), body_(body) {}

 private:
  void set_up() override {}
  void run() override { body_(name()); }
  void (*body_)(const char*);
};

// Starts the given threads as one group, in order.
template <class... Threads>
void start(Threads&... threads) {
  concurrency::start_group_t group;
  (group.add(threads), ...);
  group.start();
}

run_result_t run(std::int64_t length_seconds, std::uint64_t seed, void (*body)()) {
  run_options_t options;
  options.length = seconds(length_seconds);
  options.seed = seed;
  options.body = body;
  return run_in_child(options);
}

TEST(Generator, IsSplitmix64) {
  generator_t g(0);
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.next(), 0x06C45D188009454FULL);
  generator_t h(0);
  EXPECT_EQ(h.below(10), (0xE220A8397B1DCDAFULL >> 32) * 10 >> 32);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(h.below(3), 3U);
}

// Three sleepers wake in the order of their deadlines, each at exactly its
// deadline; a deadline not in the future returns at once, without letting
// another thread in; a thread whose body returns leaves the others running.
void sleeper_body(const char*) {
  say("a");
  platform().sleep_until(at(3));
  say("a");
  platform().sleep_until(at(3));  // now: no switch
  say("a");
}
void early_body(const char*) {
  platform().sleep_until(at(1));
  say("b");
  platform().sleep_until(at(3));
  say("b");
}
void clock_system() {
  static thread_of_t a("a", sleeper_body);
  static thread_of_t b("b", early_body);
  start(a, b);
}

TEST(SimPlatform, ClockJumpsToEachDeadlineAndPastDeadlinesDoNotSwitch) {
  std::set<std::string> orders;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const run_result_t r = run(10, seed, clock_system);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // At 3 s both are due; each line is a step point, so b's line may come
    // before, between or after a's two.
    EXPECT_TRUE(r.out == "a 0\nb 1000\na 3000\na 3000\nb 3000\n" ||
                r.out == "a 0\nb 1000\na 3000\nb 3000\na 3000\n" ||
                r.out == "a 0\nb 1000\nb 3000\na 3000\na 3000\n")
        << r.out;
    orders.insert(r.out);
  }
  EXPECT_GE(orders.size(), 2U) << "several orders at 3 s occur across seeds";
}

// A monitor whose entry `pass` waits until the door is opened; `knock` waits
// until someone lets the knockers in, and hands their calls over to `pass`.
class door_t final : public concurrency::monitor_t {
 public:
  void pass() EXCLUDES(mutex_) { call(pass_, 0); }
  void knock() EXCLUDES(mutex_) { call(knock_, 0); }
  void open() EXCLUDES(mutex_) {
    procedure_t p(*this);
    open_ = true;
  }
  void let_in() EXCLUDES(mutex_) {
    procedure_t p(*this);
    let_in_ = true;
  }

 private:
  [[nodiscard]] bool is_open() const noexcept REQUIRES(mutex_) { return open_; }
  [[nodiscard]] bool letting_in() const noexcept REQUIRES(mutex_) { return let_in_; }
  concurrency::outcome_t<int> pass_body(int&) REQUIRES(mutex_) { return done<int>(); }
  concurrency::outcome_t<int> knock_body(int&) REQUIRES(mutex_) {
    return concurrency::outcome_t<int>::requeue(pass_);
  }

  bool open_ GUARDED_BY(mutex_) = false;
  bool let_in_ GUARDED_BY(mutex_) = false;
  concurrency::entry_t<door_t, int> pass_{*this, &door_t::is_open, &door_t::pass_body, "pass"};
  concurrency::entry_t<door_t, int> knock_{*this, &door_t::letting_in, &door_t::knock_body,
                                           "knock"};
};

door_t* door = nullptr;

void passer_body(const char*) {
  door->pass();
  say("passed");
}
void opener_body(const char*) {
  platform().sleep_until(at(2));
  door->open();  // releases the passers
  say("opened");
}
void door_system() {
  static door_t d;
  door = &d;
  static thread_of_t p1("p1", passer_body);
  static thread_of_t p2("p2", passer_body);
  static thread_of_t o("opener", opener_body);
  start(p1, p2, o);
}

// Records every step (in the child) and always runs the lowest runnable slot.
class recorder_t final : public schedule_observer_t {
 public:
  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    if (n == 0) std::abort();
    for (std::size_t i = 1; i < n; ++i) {
      if (runnable[i - 1] >= runnable[i]) std::abort();  // ascending
    }
    ++chooses;
    return runnable[0];
  }
  void step_done(const step_record_t& step) noexcept override {
    if (count < max_steps) steps[count++] = step;
  }
  void clock_jumped(std::int64_t clock_ns, std::uint32_t woken) noexcept override {
    last_jump_ns = clock_ns;
    last_woken = woken;
  }

  static constexpr std::size_t max_steps = 256;
  step_record_t steps[max_steps];
  std::size_t count = 0;
  std::size_t chooses = 0;
  std::int64_t last_jump_ns = -1;
  std::uint32_t last_woken = 0;
};

TEST(SimPlatform, UnparkMakesRunnableWithoutSwitching) {
  // Slots: main 0, p1 1, p2 2, opener 3. The opener's procedure wakes both
  // passers and its step goes on to the step point of its line.
  static recorder_t recorder;
  run_options_t options;
  options.length = seconds(5);
  options.body = door_system;
  options.observer = &recorder;
  options.at_end = []() noexcept {
    bool found = false;
    for (std::size_t i = 0; i < recorder.count; ++i) {
      const step_record_t& s = recorder.steps[i];
      if (s.thread == 3 && s.kind == step_kind_t::procedure_call) {
        found = s.woke == 0b110 && s.end == step_end_t::step_point && s.object == 0 &&
                s.touched.writes == 1 && s.clock_ns == 2'000'000'000;
      }
    }
    output::write_line(found ? "found" : "missing");
  };
  const run_result_t r = run_in_child(options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "passed 2000\npassed 2000\nopened 2000\nfound\n");
}

// Threads that all write at time 0, in an order only the generator decides.
void hello(const char* name) { say(name); }
void crowd_system() {
  static thread_of_t t1("1", hello);
  static thread_of_t t2("2", hello);
  static thread_of_t t3("3", hello);
  static thread_of_t t4("4", hello);
  static thread_of_t t5("5", hello);
  start(t1, t2, t3, t4, t5);
}

TEST(SimPlatform, SameSeedSameOrderOtherSeedsOtherOrders) {
  std::set<std::string> orders;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const run_result_t first = run(1, seed, crowd_system);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.size(), 5U * 4U);
    if (seed <= 2) {
      EXPECT_EQ(first.out, run(1, seed, crowd_system).out) << "seed " << seed;
    }
    orders.insert(first.out);
  }
  EXPECT_GE(orders.size(), 4U);
}

// The run ends when the clock would pass its end: what was written until then
// stays, lines due at the end itself included; the at_end hook runs; status 0.
void ticker(const char*) {
  for (std::int64_t s = 1;; ++s) {
    platform().sleep_until(at(s));
    say("tick");
  }
}
void ticker_system() {
  static thread_of_t t("ticker", ticker);
  start(t);
}
void say_end() noexcept { output::write_line("end"); }

TEST(SimPlatform, RunEndsWhenTheClockWouldPassItsEnd) {
  run_options_t options;
  options.length = seconds(3);
  options.body = ticker_system;
  options.at_end = say_end;
  const run_result_t r = run_in_child(options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tick 1000\ntick 2000\ntick 3000\nend\n");
  options.length = seconds(3) - time_span_t::from_nanoseconds(1);
  EXPECT_EQ(run_in_child(options).out, "tick 1000\ntick 2000\nend\n");
  options.length = time_span_t::from_nanoseconds(0);
  EXPECT_EQ(run_in_child(options).out, "end\n");
}

// Two threads wait in an entry nobody ever opens, one of them handed over to
// it while it waited: once nothing is left to run the run stops and names
// both where they wait now, and main's wait.
void deadlock_system() {
  static door_t d;
  door = &d;
  static thread_of_t left("left", [](const char*) { door->pass(); });
  static thread_of_t right("right", [](const char*) { door->knock(); });
  static thread_of_t porter("porter", [](const char*) {
    platform().sleep_until(at(1));
    door->let_in();
  });
  start(left, right, porter);
}

TEST(SimPlatform, DeadlockNamesEveryBlockedThread) {
  const run_result_t r = run(100, 1, deadlock_system);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("deadlock at 1.000000000 s"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("left blocked in pass"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("right blocked in pass"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("main blocked in wait for ever"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("porter"), std::string::npos) << "a finished thread waits for nothing";
}

TEST(SimPlatform, DeadlockInAStartGroupIsNamed) {
  // A member that never finishes its set-up leaves its creator waiting.
  class never_ready_t final : public concurrency::thread_t {
   public:
    never_ready_t() noexcept : thread_t("never_ready") {}

   private:
    void set_up() override { door->pass(); }
    void run() override {}
  };
  run_options_t options;
  options.length = seconds(1);
  options.body = [] {
    static door_t d;
    door = &d;
    static never_ready_t t;
    start(t);
  };
  const run_result_t r = run_in_child(options);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("main blocked in start group"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("never_ready blocked in pass"), std::string::npos) << r.err;
}

// Blocking inside a monitor would hang a one-at-a-time scheduler: it aborts.
TEST(SimPlatform, BlockingWhileHoldingALockAborts) {
  run_options_t options;
  options.length = seconds(10);
  options.body = [] {
    static concurrency::mutex_t m;
    static thread_of_t t("holder", [](const char*) {
      const concurrency::lock_guard_t hold(m);
      platform().sleep_until(at(1));
    });
    start(t);
  };
  const run_result_t r = run_in_child(options);
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_NE(r.err.find("holder blocks in sleep until while it holds a monitor lock"),
            std::string::npos)
      << r.err;
}

// Steps and their footprints on a small program: two threads call one
// monitor and write a line each; every step is recorded with what it touched.
class counter_t final : public concurrency::monitor_t {
 public:
  void add() EXCLUDES(mutex_) {
    procedure_t p(*this);
    ++count_;
  }

 private:
  int count_ GUARDED_BY(mutex_) = 0;
};
counter_t* counter = nullptr;

TEST(SimPlatform, ObserverHearsEveryStepWithItsFootprint) {
  static recorder_t recorder;
  run_options_t options;
  options.length = seconds(1);
  options.observer = &recorder;
  options.body = [] {
    static counter_t c;
    counter = &c;
    static thread_of_t a("a", [](const char* name) {
      counter->add();
      say(name);
    });
    static thread_of_t b("b", [](const char* name) {
      counter->add();
      say(name);
    });
    start(a, b);
  };
  options.at_end = []() noexcept {
    // One line per step: thread kind object end reads writes woke.
    for (std::size_t i = 0; i < recorder.count; ++i) {
      const step_record_t& s = recorder.steps[i];
      output::write_text(output::number_image(s.thread));
      output::write_text(output::number_image(static_cast<int>(s.kind)));
      output::write_text(output::number_image(s.object));
      output::write_text(output::number_image(static_cast<int>(s.end)));
      output::write_text(output::number_image(static_cast<std::int64_t>(s.touched.reads)));
      output::write_text(output::number_image(static_cast<std::int64_t>(s.touched.writes)));
      output::write_line(output::number_image(s.woke));
    }
  };
  const run_result_t r = run_in_child(options);
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output, the only shared variable here, registers first.
  const std::uint64_t out = std::uint64_t{1} << max_monitors;
  // Lowest slot first. Fields: thread, kind, monitor, end, reads, writes,
  // woke.
  const std::string o = std::to_string(out);
  const std::string expected =
      "a 0\nb 0\n"
      " 0 0 255 1 0 0 6\n"  // main starts a and b, parks in the start group
      " 1 0 255 0 0 0 0\n"  // a sets up, stops before its procedure call
      " 1 3 0 0 0 1 0\n"    // a's procedure on the counter (bit 0)
      " 1 4 255 4 0 " +
      o +
      " 0\n"                // a's line; a finishes
      " 2 0 255 0 0 0 1\n"  // b sets up, the last of the group: wakes main
      " 0 1 255 3 0 0 0\n"  // main runs again (the lowest), waits for ever
      " 2 3 0 0 0 1 0\n"
      " 2 4 255 4 0 " +
      o + " 0\n";
  EXPECT_EQ(r.out, expected);
}

// Finished threads under the simulated platform: one joined before it ends
// (the join waits through the scheduler), one joined after, one destroyed
// unjoined. Each is joined or detached once, by its thread_t.
TEST(SimPlatform, FinishedThreadsAreJoinedOrDetachedByTheirOwner) {
  run_options_t options;
  options.length = seconds(10);
  options.body = [] {
    static thread_of_t late("late", [](const char* name) {
      platform().sleep_until(at(1));
      say(name);
    });
    static thread_of_t early("early", [](const char* name) { say(name); });
    static std::optional<thread_of_t> dropped;
    dropped.emplace("dropped", [](const char* name) { say(name); });
    start(late, early, *dropped);
    late.join();
    say("joined late");
    platform().sleep_until(at(2));
    early.join();
    say("joined early");
    dropped.reset();
    say("destroyed dropped");
  };
  const run_result_t r = run_in_child(options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("late 1000\njoined late 1000\njoined early 2000\ndestroyed dropped 2000\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("early 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dropped 0\n"), std::string::npos) << r.out;
}

// A call handed over from alpha to beta and from there back to alpha, which
// the chain still holds, stops the run at once and names the chain, on the
// real platform and on the simulated one.
class relay_t final : public concurrency::monitor_t {
 public:
  explicit relay_t(const char* name) noexcept : monitor_t(name) {}
  void set_peer(relay_t& peer) noexcept { peer_ = &peer; }
  void start() EXCLUDES(mutex_) { call(start_, 0); }

 private:
  [[nodiscard]] bool always() const noexcept REQUIRES(mutex_) { return true; }
  concurrency::outcome_t<int> start_body(int&) REQUIRES(mutex_) {
    return concurrency::outcome_t<int>::requeue(peer_->middle_);
  }
  concurrency::outcome_t<int> middle_body(int&) REQUIRES(mutex_) {
    return concurrency::outcome_t<int>::requeue(peer_->finish_);
  }
  concurrency::outcome_t<int> finish_body(int&) REQUIRES(mutex_) { return done<int>(); }

  relay_t* peer_ = nullptr;
  concurrency::entry_t<relay_t, int> start_{*this, &relay_t::always, &relay_t::start_body};
  concurrency::entry_t<relay_t, int> middle_{*this, &relay_t::always, &relay_t::middle_body};
  concurrency::entry_t<relay_t, int> finish_{*this, &relay_t::always, &relay_t::finish_body};
};

void relay_back() {
  static relay_t alpha("alpha");
  static relay_t beta("beta");
  alpha.set_peer(beta);
  beta.set_peer(alpha);
  alpha.start();
}

TEST(HandOver, BackToAMonitorTheChainHoldsStopsAndNamesTheChain) {
  const char* const message =
      "railroad: a call handed over back to a monitor its chain holds: alpha -> beta -> alpha\n";
  EXPECT_DEATH(relay_back(), message);
  const run_result_t r = run(1, 1, relay_back);
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, message);
}

TEST(Schedule, ParsesAndFormats) {
  struct case_t {
    const char* text;
    std::vector<std::uint8_t> choices;
    const char* error;  // nullptr: parsed
    bool fine_steps = false;
  };
  const case_t cases[] = {
      {"", {}, nullptr},
      {"# only a comment\n", {}, nullptr},
      {"1 2 3\n4\n", {1, 2, 3, 4}, nullptr},
      {"  7\t 15  \r\n\n# 9\n0", {7, 15, 0}, nullptr},
      {"1 16\n", {}, "line 1: \"16\" is not a thread slot (0 .. 15)"},
      {"1\n2 x\n", {}, "line 2: \"x\" is not a thread slot (0 .. 15)"},
      {" # late comment\n", {}, "line 1: \"#\" is not a thread slot (0 .. 15)"},
      {"-1\n", {}, "line 1: \"-1\" is not a thread slot (0 .. 15)"},
      {"0001\n", {}, "line 1: \"0001\" is not a thread slot (0 .. 15)"},
      {"1\n\x1b[1m\n", {}, "line 2: \"\\x1b[1m\" is not a thread slot (0 .. 15)"},
      {"# no end of line, and a bad word after a long comment line\n1 2", {1, 2}, nullptr},
      {"fine steps \n1 2\n", {1, 2}, nullptr, true},
      {"fine\n1\n", {}, "line 1: \"fine\" is not \"fine steps\""},
      {"1\nfine steps\n", {}, "line 2: \"fine steps\" comes once, before the choices"},
  };
  for (const case_t& c : cases) {
    std::string error;
    const auto parsed = parse_schedule(c.text, error);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << error;
      EXPECT_EQ(parsed->choices, c.choices) << c.text;
      EXPECT_EQ(parsed->fine_steps, c.fine_steps) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
  schedule_t long_one;
  for (int i = 0; i < 70; ++i) long_one.choices.push_back(static_cast<std::uint8_t>(i % 16));
  const std::string text = format_schedule(long_one, "found by a test\nsecond line");
  EXPECT_EQ(text.substr(0, 32), "# found by a test\n# second line\n");
  std::string error;
  const auto back = parse_schedule(text, error);
  ASSERT_TRUE(back.has_value()) << error;
  EXPECT_EQ(back->choices, long_one.choices);
  EXPECT_FALSE(back->fine_steps);
  long_one.fine_steps = true;
  const auto fine = parse_schedule(format_schedule(long_one, ""), error);
  ASSERT_TRUE(fine.has_value()) << error;
  EXPECT_TRUE(fine->fine_steps);
  EXPECT_EQ(fine->choices, long_one.choices);
  EXPECT_EQ(format_schedule(schedule_t{}, ""), "");
}

// The reader takes a file in pieces and keeps at most one bounded line: a
// line past the bound is refused once the bound is passed, a bad word in it
// first; a piece split anywhere reads as the whole.
TEST(Schedule, ReadsInBoundedPieces) {
  const std::string text = "# a comment\n1 2 3\r\n4 5\n\n6";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    schedule_reader_t reader(16);
    ASSERT_TRUE(reader.take(std::string_view(text).substr(0, cut)));
    ASSERT_TRUE(reader.take(std::string_view(text).substr(cut)));
    ASSERT_TRUE(reader.finish()) << reader.error();
    EXPECT_EQ(reader.schedule().choices, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6})) << cut;
  }
  schedule_reader_t endless(16);
  const std::string ones(1000, '1');  // "111...": one word, far too long
  bool going = true;
  std::size_t pieces = 0;
  while (going && pieces < 100) {
    going = endless.take(ones);
    ++pieces;
  }
  EXPECT_FALSE(going);
  EXPECT_LE(pieces, schedule_reader_t::longest_line / ones.size() + 1);
  EXPECT_EQ(endless.error(),
            "line 1: \"" + std::string(64, '1') + "...\" is not a thread slot (0 .. 15)");
  EXPECT_FALSE(endless.take("1\n"));
  std::string many;
  for (std::size_t i = 0; i <= schedule_reader_t::most_choices; ++i) many += "1\n";
  schedule_reader_t too_many(16);
  EXPECT_FALSE(too_many.take(many));
  EXPECT_EQ(too_many.error(), "line " + std::to_string(schedule_reader_t::most_choices + 1) +
                                  ": more than " + std::to_string(schedule_reader_t::most_choices) +
                                  " choices");
}

// Outside a run nothing has a name yet; in a run, monitors and shared
// variables are named as they were constructed and registered, with the
// index of an element of an array.
const concurrency::shared_variable_t lone{"lone"};
const concurrency::shared_variable_t element{"element", 3};

TEST(Schedule, ObjectNames) {
  EXPECT_EQ(object_name(3), "monitor 3");
  EXPECT_EQ(object_name(max_monitors), "object 24");
  run_options_t options;
  options.length = seconds(1);
  options.body = [] {
    static counter_t named;
    lone.enroll();
    element.writing();  // registers at its first access
  };
  options.at_end = []() noexcept {
    for (const std::size_t i : {std::size_t{0}, max_monitors, max_monitors + 1, max_monitors + 2}) {
      output::write_text(object_name(i));
      output::write_line(";");
    }
  };
  const run_result_t r = run_in_child(options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "monitor 0;\nlone;\nelement[3];\nobject 26;\n");
}

TEST(Arguments, SecondsAndSeed) {
  struct case_t {
    const char* text;
    std::int64_t nanoseconds;  // -1: refused
  };
  const case_t cases[] = {
      {"51", 51'000'000'000},
      {"0", 0},
      {"0.5", 500'000'000},
      {"86400.5", 86'400'500'000'000},
      {"1.0000000019", 1'000'000'001},
      {"1000000000", 1'000'000'000'000'000'000},
      {"1000000000.1", -1},
      {"", -1},
      {".5", -1},
      {"5.", -1},
      {"-1", -1},
      {"+1", -1},
      {"1e3", -1},
      {" 1", -1},
      {"1.2.3", -1},
      {"99999999999999999999", -1},
  };
  for (const case_t& c : cases) {
    const auto parsed = parse_seconds(c.text);
    if (c.nanoseconds < 0) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->nanoseconds(), c.nanoseconds) << c.text;
    }
  }
  EXPECT_EQ(parse_seed("0"), 0U);
  EXPECT_EQ(parse_seed("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_seed("18446744073709551616"));
  EXPECT_FALSE(parse_seed("-1"));
  EXPECT_FALSE(parse_seed(""));
  EXPECT_FALSE(parse_seed("7x"));

  const char* const one[] = {"railroad-sim", "2.5"};
  const auto defaults = parse_command_line(2, one);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->options.length.nanoseconds(), 2'500'000'000);
  EXPECT_EQ(defaults->options.seed, 1U);
  const char* const two[] = {"railroad-sim", "3", "42"};
  EXPECT_EQ(parse_command_line(3, two)->options.seed, 42U);
  const char* const none[] = {"railroad-sim"};
  EXPECT_FALSE(parse_command_line(1, none));
  const char* const three[] = {"railroad-sim", "3", "4", "5"};
  EXPECT_FALSE(parse_command_line(4, three));
  const char* const bad_seed[] = {"railroad-sim", "3", "x"};
  EXPECT_FALSE(parse_command_line(3, bad_seed));
}

}  // namespace
}  // namespace railroad::sim
