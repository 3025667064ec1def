// The simulated platform's fibers: how a run ends, back on the host with its
// outcome; a fiber's stack overflow caught in its guard; and each thread's
// own state (its line being gathered) kept apart while the threads switch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "concurrency/exit_status.hpp"
#include "concurrency/platform.hpp"
#include "concurrency/thread.hpp"
#include "output/text_output.hpp"
#include "sim/run_in_child.hpp"
#include "sim/schedule.hpp"
#include "sim/sim_platform.hpp"
#include "support/thread_of.hpp"

namespace railroad::sim {
namespace {

using concurrency::platform;

constexpr time_span_t seconds(std::int64_t s) { return concurrency::milliseconds(s * 1000); }
// Deadlines are absolute instants counted from the platform's origin. The outcome report subtracts
// the same origin, so a run that ends right after a sleep to at(2) reports clock 2.
time_point_t at(std::int64_t s) { return sim_platform_t::origin + seconds(s); }

using testing::start;
using testing::thread_of_t;

// ------------------------------------------------------------ the outcome

bool at_end_ran = false;
// Sets a flag in the forked child's memory only, so the parent learns of it through the report and
// not by reading the flag.
void note_at_end() noexcept { at_end_ran = true; }

// Stops the run at its first scheduling point with two threads to choose from.
class stopper_t final : public schedule_observer_t {
 public:
  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    // A single runnable thread has to be picked, or the run would stop before two_threads has
    // offered a real choice.
    return n > 1 ? stop : runnable[0];
  }
  void step_done(const step_record_t&) noexcept override {}
  void clock_jumped(std::int64_t, std::uint32_t) noexcept override {}
};
stopper_t stopper;

void sleeps_past_the_end() {
  // Static because the body returns without a join: a local thread object would be destroyed while
  // its thread still had steps to run. The other bodies that only start their threads rely on the
  // same.
  static thread_of_t t("sleeper", [] {
    for (std::int64_t s = 1;; ++s) platform().sleep_until(at(s));
  });
  start(t);
}
void all_finish() {
  static thread_of_t t("brief", [] { platform().sleep_until(at(1)); });
  start(t);
  // The join, with a sleep of 1 s in a span of 10 s, lets every thread finish before the span
  // does.
  t.join();
}
void parks_for_ever() {
  static thread_of_t t("stuck", [] {
    concurrency::wake_t never;
    // This text comes back in the deadlock message, where the test searches for it after the
    // thread's name.
    never.where = "a wake nobody sets";
    platform().park(never);
  });
  start(t);
}
void ends_the_process() {
  static thread_of_t t("quitter", [] {
    // Moves the clock off its start, so that the reported second tells where the run ended: 2,
    // neither 0 nor the span's 10.
    platform().sleep_until(at(2));
    concurrency::end_process(42);
  });
  start(t);
}
void two_threads() {
  static thread_of_t a("a", [] { output::write_line("a"); });
  static thread_of_t b("b", [] { output::write_line("b"); });
  start(a, b);
}

struct outcome_case_t {
  const char* name;
  void (*body)();
  bool stop;
  sim_end_t end;
  int status;
  // Whether the at_end hook is expected to have run: true for a span that is over or threads that
  // are all done, false for the three other ends.
  bool at_end;
};

class Outcome : public ::testing::TestWithParam<outcome_case_t> {};

// Runs the platform in a child, whose report is "end status at_end clock".
TEST_P(Outcome, ComesBackToTheHost) {
  const outcome_case_t& c = GetParam();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Each case runs in its own process, so the static platform, the static threads and at_end_ran
  // start fresh.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Messages written to stderr during the run and the final report share one pipe, in order, so
    // the parent can check both in one text.
    if (::dup2(report[1], STDERR_FILENO) < 0) ::_exit(concurrency::exit_status::child_setup);
    static sim_platform_t p(sim_options_t{.length = seconds(10),
                                          .seed = 1,
                                          .at_end = note_at_end,
                                          .observer = c.stop ? &stopper : nullptr});
    auto body = [&c] { c.body(); };
    const sim_outcome_t o = p.run(body);
    char text[96];
    // The leading newline puts the report on a line of its own whatever was written before it; the
    // parent's search for the last line depends on that.
    const int n = std::snprintf(
        text, sizeof text, "\n%d %d %d %lld\n", static_cast<int>(o.end), o.status,
        at_end_ran ? 1 : 0,
        static_cast<long long>((p.now() - sim_platform_t::origin).nanoseconds() / 1'000'000'000));
    (void)::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
    ::_exit(concurrency::exit_status::success);
  }
  ::close(report[1]);
  std::string text;
  char chunk[512];
  // Reads to end of file before waiting: a child blocked on a full pipe could never exit. The end
  // arrives only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 shows that run returned to the host. The 42 given to end_process must arrive
  // inside the report, not as the child's own exit status.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  int end = -1;
  int code = -1;
  int at_end = -1;
  long long clock = -1;
  // Starts just before the final newline and so finds the one that opens the report. In "\n1 42 0
  // 2\n", 10 characters long, the search runs from index 8 back to 0; sscanf then skips that
  // newline as white space.
  const std::size_t last = text.rfind('\n', text.size() - 2);
  ASSERT_EQ(std::sscanf(text.c_str() + last, "%d %d %d %lld", &end, &code, &at_end, &clock), 4)
      << text;
  EXPECT_EQ(end, static_cast<int>(c.end)) << text;
  EXPECT_EQ(code, c.status);
  EXPECT_EQ(at_end == 1, c.at_end);
  if (c.end == sim_end_t::deadlock) {
    EXPECT_NE(text.find("stuck blocked in a wake nobody sets"), std::string::npos) << text;
  }
  if (c.end == sim_end_t::process_ended) {
    EXPECT_EQ(clock, 2) << "ended where the thread did";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Outcome,
    ::testing::Values(outcome_case_t{"span_over", sleeps_past_the_end, false, sim_end_t::span_over,
                                     0, true},
                      outcome_case_t{"all_done", all_finish, false, sim_end_t::all_done, 0, true},
                      outcome_case_t{"deadlock", parks_for_ever, false, sim_end_t::deadlock,
                                     concurrency::exit_status::deadlock, false},
                      outcome_case_t{"process_ended", ends_the_process, false,
                                     sim_end_t::process_ended, 42, false},
                      outcome_case_t{"stopped", two_threads, true, sim_end_t::stopped, 0, false}),
    [](const ::testing::TestParamInfo<outcome_case_t>& param) { return param.param.name; });

// --------------------------------------------------------- stack overflow

// Recurses until `depth` (never reached) with a frame the optimiser keeps.
volatile int bottomless = 1 << 30;
int dive(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == bottomless) return frame[0];
  // The addition after the call keeps this from becoming a loop through tail-call elimination.
  // Reaching 1 << 30 levels of at least 512 bytes would take 512 GiB of stack, so the guard is hit
  // first.
  return dive(depth + 1) + frame[0];
}

TEST(Fibers, StackOverflowIsCaughtInTheGuardAndNamesTheThread) {
  run_options_t options;
  options.length = seconds(10);
  options.body = [] {
    static thread_of_t deep("deep", [] { (void)dive(0); });
    start(deep);
  };
  const run_result_t r = run_in_child(options);
  // 128 plus the signal number is the shell's form for a death by signal: 139 on Linux, where
  // SIGSEGV is 11.
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.err;
  EXPECT_NE(r.err.find("railroad-sim: stack overflow in thread deep"), std::string::npos) << r.err;
}

// --------------------------------------------------------- per-thread state

// Two threads gather a line each in pieces, and between the pieces the
// scheduler switches (a sleep, then a step point before each line): each line
// still comes out whole and its own.
void gather(std::string_view who) {
  output::write_text(who);
  output::write_text(" first half,");
  platform().sleep_until(at(1));  // the other thread runs here, mid-line
  output::write_text(" ");
  output::write_text(who);
  output::write_line(" second half");
}

TEST(Fibers, EachThreadGathersItsOwnLineAcrossSwitches) {
  std::set<std::string> orders;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    run_options_t options;
    options.length = seconds(10);
    options.seed = seed;
    options.body = [] {
      static thread_of_t a("a", [] { gather("a"); });
      static thread_of_t b("b", [] { gather("b"); });
      start(a, b);
      // main gathers a line across the same switches too
      output::write_text("main first half,");
      // One second later than the sleep in gather, so main's line comes last and only the order of
      // a and b is left to the seed.
      platform().sleep_until(at(2));
      output::write_line(" main second half");
    };
    const run_result_t r = run_in_child(options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = "a first half, a second half\n";
    const std::string b = "b first half, b second half\n";
    const std::string main = "main first half, main second half\n";
    EXPECT_TRUE(r.out == a + b + main || r.out == b + a + main) << r.out;
    orders.insert(r.out);
  }
  // The set keeps distinct outputs, so a size of 2 proves that the seeds changed the schedule and
  // that lines stayed whole in either order.
  EXPECT_EQ(orders.size(), 2U) << "both orders occur across seeds";
}

}  // namespace
}  // namespace railroad::sim
