// Sharing that no footprint records, found by ThreadSanitizer: under the
// tsan preset the simulated platform orders two threads' steps only where
// the kit does (a monitor's lock, a wake, a registered shared variable, a
// jump of the clock), so a buffer two threads share outside all of them is a
// data race, reported, although the one OS thread runs every fiber in turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "concurrency/monitor.hpp"
#include "concurrency/platform.hpp"
#include "sim/run_in_child.hpp"
#include "sim/sim_platform.hpp"
#include "support/thread_of.hpp"

namespace railroad::sim {
namespace {

using concurrency::platform;
using testing::start;
using testing::thread_of_t;

constexpr time_span_t seconds(std::int64_t s) { return concurrency::milliseconds(s * 1000); }
time_point_t at(std::int64_t s) { return sim_platform_t::origin + seconds(s); }

// The buffer the threads share, and the ways they may order their use of it.
// Each use writes it and reads it back (into `seen`, which keeps the writes).
char buffer[64];
volatile int seen = 0;
void fill(char c) {
  for (char& x : buffer) x = c;
  int sum = 0;
  for (const char x : buffer) sum += x;
  seen = sum;
}
void look() {
  int sum = 0;
  for (const char x : buffer) sum += x;
  seen = sum;
}

class guard_t final : public concurrency::monitor_t {
 public:
  guard_t() noexcept : monitor_t("guard") {}
  void fill_inside(char c) {
    procedure_t p(*this);
    fill(c);
  }
  void pass() { procedure_t p(*this); }
};
guard_t guard;

const concurrency::shared_variable_t buffer_variable{"buffer"};
const concurrency::shared_variable_t other_variable{"other"};

struct case_t {
  const char* name;
  void (*body)();  // main's: starts the threads
  bool race;
};
void PrintTo(const case_t& c, std::ostream* os) { *os << c.name; }

void unrecorded() {
  static thread_of_t a("a", [] { fill('a'); });
  static thread_of_t b("b", [] { fill('b'); });
  start(a, b);
}
void inside_a_monitor() {
  static thread_of_t a("a", [] { guard.fill_inside('a'); });
  static thread_of_t b("b", [] { guard.fill_inside('b'); });
  start(a, b);
}
// Both steps take the monitor, so the explorer orders them, but the buffer
// is written after its lock is left: nothing in the program orders that.
void after_a_monitor() {
  static thread_of_t a("a", [] {
    guard.pass();
    fill('a');
  });
  static thread_of_t b("b", [] {
    guard.pass();
    fill('b');
  });
  start(a, b);
}
void as_a_shared_variable() {
  static thread_of_t a("a", [] {
    buffer_variable.writing();
    fill('a');
  });
  static thread_of_t b("b", [] {
    buffer_variable.writing();
    fill('b');
  });
  start(a, b);
}
// A write, then a read, each of a registered variable: ordered when the
// variable is the same, not when the reader names another.
void read_of_a_shared_variable() {
  static thread_of_t a("a", [] {
    buffer_variable.writing();
    fill('a');
  });
  static thread_of_t b("b", [] {
    buffer_variable.reading();
    look();
  });
  start(a, b);
}
void read_of_another_variable() {
  static thread_of_t a("a", [] {
    buffer_variable.writing();
    fill('a');
  });
  static thread_of_t b("b", [] {
    other_variable.reading();
    look();
  });
  start(a, b);
}
void across_a_jump() {
  static thread_of_t a("a", [] { fill('a'); });
  static thread_of_t b("b", [] {
    platform().sleep_until(at(1));
    fill('b');
  });
  start(a, b);
}
void after_a_join() {
  static thread_of_t a("a", [] { fill('a'); });
  start(a);
  a.join();
  fill('m');
}

void expect_race_on_the_buffer(const run_result_t& r) {
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("buffer"), std::string::npos) << "the report names the buffer\n" << r.err;
}
void expect_no_report(const run_result_t& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
}

class UnrecordedSharing : public ::testing::TestWithParam<case_t> {};

TEST_P(UnrecordedSharing, IsADataRaceAndNothingElseIs) {
  if (!sim_platform_t::orders_for_tsan) {
    GTEST_SKIP() << "only under clang's ThreadSanitizer (the tsan preset), where the simulated "
                    "platform orders memory only as the kit orders steps";
  }
  const case_t& c = GetParam();
  run_options_t options;
  options.length = seconds(10);
  options.body = c.body;
  const run_result_t r = run_in_child(options);
  if (c.race) {
    expect_race_on_the_buffer(r);
  } else {
    expect_no_report(r);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, UnrecordedSharing,
    ::testing::Values(case_t{"unrecorded", unrecorded, true},
                      case_t{"after_a_monitor", after_a_monitor, true},
                      case_t{"inside_a_monitor", inside_a_monitor, false},
                      case_t{"as_a_shared_variable", as_a_shared_variable, false},
                      case_t{"read_of_a_shared_variable", read_of_a_shared_variable, false},
                      case_t{"read_of_another_variable", read_of_another_variable, true},
                      case_t{"across_a_jump", across_a_jump, false},
                      case_t{"after_a_join", after_a_join, false}),
    [](const ::testing::TestParamInfo<case_t>& param) { return param.param.name; });

}  // namespace
}  // namespace railroad::sim
