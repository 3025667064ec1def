// run_in_child: runs the system, or a given body, on the simulated platform in
// a child process and hands back what it wrote and how it ended. For tests.
//
// The child runs a fresh sim_platform_t whose main thread runs the hook
// `before`, then the body (by default the system's whole start-up), then
// waits for ever, so the run ends as the platform decides, and the child exits
// with the run's status: 0 at the end of the simulated time, 3 on a deadlock,
// or the system's own ending (status 1 on a range error).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/sim_platform.hpp"

namespace railroad::sim {

struct run_options_t {
  time_span_t length = time_span_t::from_nanoseconds(0);  // simulated time
  std::uint64_t seed = 1;
  // In the child, on its main thread before the body: for a line sink of
  // the test's own, counters, and the like.
  std::function<void()> before;
  // In the child, on its main thread; empty means the system's start-up.
  std::function<void()> body;
  // In the child, on the host just before it exits 0 at the end of the run.
  void (*at_end)() noexcept = nullptr;
  // In the child: picks the threads instead of the seed (sim_options_t).
  schedule_observer_t* observer = nullptr;
  // In the child: steps as fine as the program's atomicity (sim_options_t).
  bool fine_steps = false;
  // A child still running after this many seconds of real time is killed
  // (SIGALRM): a guard against a hung run in a test, not part of the
  // simulation. 0: no limit.
  unsigned watchdog_seconds = 120;
};

struct run_result_t {
  std::string out;  // standard output
  std::string err;  // standard error
  // The exit status, or 128 plus the number of the signal that ended it.
  int status = -1;
};

// Forks; call it while the calling process has one thread only. Blocks until
// the child has ended and both of its outputs are read.
[[nodiscard]] run_result_t run_in_child(const run_options_t& options);

// The same for a span given in seconds, with the system's start-up.
[[nodiscard]] run_result_t run_system(double seconds, std::uint64_t seed = 1,
                                      bool fine_steps = false);

}  // namespace railroad::sim
