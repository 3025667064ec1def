// The explorer's speed: classes of the first circuit run per second on one
// job, beside the plain run it is built from, a seeded run of the same span
// in a fresh child process. Their ratio is what exploring adds to each run:
// the observer, the steps kept in shared memory, the invariants after every
// step, and the coordinator's race analysis.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cmath>

#include "check/system_program.hpp"
#include "explore/command.hpp"
#include "explore/explorer.hpp"
#include "sim/run_in_child.hpp"

namespace railroad::bench {
namespace {

constexpr double circuit_seconds = 16.5;
constexpr std::uint64_t classes_per_iteration = 400;

// Both sides on one processor, the one this process runs on now, as a worker
// of the explorer and its children are; the mask comes back afterwards.
class on_one_core_t {
 public:
  on_one_core_t() noexcept {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    const int cpu = ::sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~on_one_core_t() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  on_one_core_t(const on_one_core_t&) = delete;
  on_one_core_t& operator=(const on_one_core_t&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

void explore_classes(benchmark::State& state) {
  explore::explore_options_t options;
  options.length = concurrency::time_span_t::from_nanoseconds(std::llround(circuit_seconds * 1e9));
  options.program = check::explore_program();
  options.jobs = 1;
  options.max_classes = classes_per_iteration;
  std::uint64_t classes = 0;
  double seconds = 0;
  const on_one_core_t pinned;
  for (auto _ : state) {
    const explore::explore_report_t r = explore::explore(options);
    if (r.classes != classes_per_iteration || !r.error.empty()) {
      state.SkipWithError("the explorer did not run its classes");
      return;
    }
    classes += r.classes;
    seconds += r.seconds;
  }
  state.counters["classes_per_s"] = static_cast<double>(classes) / seconds;
  state.counters["ns_per_class"] = seconds * 1e9 / static_cast<double>(classes);
}
BENCHMARK(explore_classes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void forked_seeded_run(benchmark::State& state) {
  std::uint64_t seed = 1;
  const on_one_core_t pinned;
  for (auto _ : state) {
    const sim::run_result_t r = sim::run_system(circuit_seconds, seed++);
    if (r.status != 0) {
      state.SkipWithError("the seeded run did not end with status 0");
      return;
    }
  }
}
BENCHMARK(forked_seeded_run)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace railroad::bench
