/*
 * Forks a child that runs a simulated platform and collects its output and status for the caller.
 * run_system fills in the options for a plain run and passes them to run_in_child, whose child
 * never returns from child_body: it leaves through _exit with the platform's status.
 */
#include "sim/run_in_child.hpp"

#include <cmath>
#include <utility>

#include "concurrency/platform.hpp"
#include "sim/child_process.hpp"
#include "startup.hpp"

namespace railroad::sim {
namespace {

[[noreturn]] void child_body(const run_options_t& options) {
  // The child's platform lives as long as the child; constructed here only.
  static sim_platform_t platform(sim_options_t{.length = options.length,
                                               .seed = options.seed,
                                               .at_end = options.at_end,
                                               .observer = options.observer,
                                               .fine_steps = options.fine_steps});
  // The before hook comes first, so what it sets up is in place when the body or the start-up
  // begins.
  auto body = [&options] {
    if (options.before) options.before();
    if (options.body) {
      options.body();
    } else {
      start_up();
    }
  };
  // Where the run left the system's threads, they stay: the child just ends.
  ::_exit(platform.run(body).status);
}

}  // namespace

run_result_t run_in_child(const run_options_t& options) {
  child_result_t r = run_child([&options]() -> int { child_body(options); },
                               child_spec_t{.watchdog_seconds = options.watchdog_seconds});
  return run_result_t{.out = std::move(r.out), .err = std::move(r.err), .status = r.status};
}

run_result_t run_system(double seconds, std::uint64_t seed, bool fine_steps) {
  run_options_t options;
  // Rounds to the nearest nanosecond rather than cutting off, so a product that lands just below a
  // whole number does not lose one; 2.5 gives 2500000000.
  options.length = time_span_t::from_nanoseconds(std::llround(seconds * 1e9));
  options.seed = seed;
  options.fine_steps = fine_steps;
  return run_in_child(options);
}

}  // namespace railroad::sim
