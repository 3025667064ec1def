// The explorer's speed: every class of the first circuit explored on one
// job, divided by its classes, beside a seeded run of the same span in a
// fresh child process, which is what a run cost when the explorer made a
// process for each. Their ratio is what a class costs now: putting the
// worker's memory back, the run with its observer, the steps kept in shared
// memory, the invariants after every step (reading again only the stations
// each step touched), the table's end check, the races found next to the
// run, and the coordinator's tree and handshake, all on one processor.
//
// The whole exploration, not its first classes (--max-classes): a bounded
// exploration hands out one job at a time, so that its first classes are
// those of the sequential order at every number of jobs, and pays a round
// trip between coordinator and worker for every class, which no unbounded
// exploration pays. Every span of the first circuit has the same 483 840
// classes (all of them orders of the first instant); the circuit is the
// span railroad-explore explores by default.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "check/system_program.hpp"
#include "explore/command.hpp"
#include "explore/explorer.hpp"
#include "explore/snapshot.hpp"
#include "explore/stateful.hpp"
#include "sim/child_process.hpp"
#include "sim/run_in_child.hpp"

namespace railroad::bench {
namespace {

constexpr double circuit_seconds = 16.5;
// Repetitions of a whole exploration (about 8 s each) for its median.
constexpr int explorations = 5;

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

// `with_step_checks`: the system's invariants after every step, as
// railroad-explore checks them; without, what the rest of a class costs.
void explore_classes_of(benchmark::State& state, bool with_step_checks) {
  explore::explore_options_t options;
  options.length = concurrency::time_span_t::from_nanoseconds(std::llround(circuit_seconds * 1e9));
  options.program = check::explore_program();
  if (!with_step_checks) {
    options.program.check_step = nullptr;
    options.program.check_after = nullptr;
  }
  options.jobs = 1;
  // In a child of its own, forked before it has run: a worker takes its
  // snapshot of the process it is forked from, and one that inherited the
  // heap of an exploration before (its tree) would put it back and scan it
  // with every run.
  const auto explore_once = [&options] {
    const explore::explore_report_t r = explore::explore(options);
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(r.classes), r.seconds);
    std::fflush(stdout);
    return r.complete ? 0 : 1;
  };
  std::uint64_t classes = 0;
  double seconds = 0;
  const on_one_core_t pinned;
  for (auto _ : state) {
    const sim::child_result_t c =
        sim::run_child(explore_once, sim::child_spec_t{.err = sim::child_output_t::inherit});
    unsigned long long n = 0;
    double s = 0;
    if (c.status != 0 || std::sscanf(c.out.c_str(), "%llu %lf", &n, &s) != 2 || n == 0) {
      state.SkipWithError("the explorer did not run every class");
      return;
    }
    classes += n;
    seconds += s;
  }
  state.counters["classes"] = static_cast<double>(classes);
  state.counters["classes_per_s"] = static_cast<double>(classes) / seconds;
  state.counters["ns_per_class"] = seconds * 1e9 / static_cast<double>(classes);
}
void explore_classes(benchmark::State& state) { explore_classes_of(state, true); }
void explore_classes_unchecked(benchmark::State& state) { explore_classes_of(state, false); }
BENCHMARK(explore_classes)
    ->Iterations(1)
    ->Repetitions(explorations)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(explore_classes_unchecked)
    ->Iterations(1)
    ->Repetitions(explorations)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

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

// The first circuit explored whole both ways, one after the other on one
// processor, one job each: with states merged at every jump of the clock,
// and every class run from the start. Each in a child of its own, forked
// before either has run: a worker takes its snapshot of the process it is
// forked from, and one that inherited the other side's heap would put back
// and scan it with every run. Both must count the same classes and tables;
// the figure is the ratio of their wall times. Once only (each side takes
// minutes).
void states_vs_stateless(benchmark::State& state, double seconds) {
  if (!explore::snapshot_t::supported()) {
    state.SkipWithError("no snapshot under a sanitizer");
    return;
  }
  const auto length = concurrency::time_span_t::from_nanoseconds(std::llround(seconds * 1e9));
  const on_one_core_t pinned;
  // Each side prints its classes, its tables and its wall time.
  const auto merged = [length] {
    // As railroad-explore --states sets it up.
    const explore::explored_program_t system = check::explored_system();
    explore::stateful_options_t o;
    o.length = length;
    o.program = system.program;
    o.outcome_settled = system.outcome_settled;
    o.outcome_reader = system.outcome_reader;
    o.jobs = 1;
    const explore::stateful_report_t r = explore::explore_states(o);
    std::printf("%s %s %.3f\n", r.classes.c_str(), r.tables.c_str(), r.seconds);
    std::fflush(stdout);
    return r.error.empty() ? 0 : 1;
  };
  const auto plain = [length] {
    explore::explore_options_t o;
    o.length = length;
    o.program = check::explore_program();
    o.jobs = 1;
    const explore::explore_report_t r = explore::explore(o);
    std::printf("%llu %llu %.3f\n", static_cast<unsigned long long>(r.classes),
                static_cast<unsigned long long>(r.tables), r.seconds);
    std::fflush(stdout);
    return r.complete ? 0 : 1;
  };
  for (auto _ : state) {
    const sim::child_result_t s =
        sim::run_child(merged, sim::child_spec_t{.err = sim::child_output_t::inherit});
    const sim::child_result_t p =
        sim::run_child(plain, sim::child_spec_t{.err = sim::child_output_t::inherit});
    char s_classes[64] = {};
    char s_tables[64] = {};
    char p_classes[64] = {};
    char p_tables[64] = {};
    double s_seconds = 0;
    double p_seconds = 0;
    if (s.status != 0 || p.status != 0 ||
        std::sscanf(s.out.c_str(), "%63s %63s %lf", s_classes, s_tables, &s_seconds) != 3 ||
        std::sscanf(p.out.c_str(), "%63s %63s %lf", p_classes, p_tables, &p_seconds) != 3 ||
        std::string(s_classes) != p_classes || std::string(s_tables) != p_tables) {
      state.SkipWithError("the two explorations did not agree");
      return;
    }
    state.counters["stateful_s"] = s_seconds;
    state.counters["stateless_s"] = p_seconds;
    state.counters["ratio"] = s_seconds / p_seconds;
  }
}
void explore_states_vs_stateless(benchmark::State& state) {
  states_vs_stateless(state, circuit_seconds);
}
BENCHMARK(explore_states_vs_stateless)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The same for the first 51.5 s: the first circuit and the first call of
// the second at VERONA, PADOVA's travelers on board (six times the classes).
void explore_states_vs_stateless_51(benchmark::State& state) { states_vs_stateless(state, 51.5); }
BENCHMARK(explore_states_vs_stateless_51)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// What putting a process's memory back costs, in a child that has the
// system's program image and a simulated platform made, as a worker of the
// explorer has before its first run: the bytes every restore copies and the
// time of one restore.
void snapshot_restore(benchmark::State& state) {
  if (!explore::snapshot_t::supported()) {
    state.SkipWithError("no snapshot under a sanitizer");
    return;
  }
  const on_one_core_t pinned;
  constexpr int restores = 2000;
  for (auto _ : state) {
    const sim::child_result_t r = sim::run_child(
        [] {
          static sim::sim_platform_t platform(sim::sim_options_t{
              .length = concurrency::time_span_t::from_nanoseconds(1'000'000'000)});
          // As a worker takes it: the fibers' stacks left out.
          explore::snapshot_t snapshot({{platform.stacks(), platform.stacks_size()}});
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < restores; ++i) snapshot.restore();
          const std::chrono::duration<double, std::nano> took =
              std::chrono::steady_clock::now() - start;
          std::printf("%zu %zu %.0f\n", snapshot.stats().copied_bytes, snapshot.stats().regions,
                      took.count() / restores);
          std::fflush(stdout);
          return 0;
        },
        sim::child_spec_t{.err = sim::child_output_t::inherit});
    std::size_t bytes = 0;
    std::size_t regions = 0;
    double ns = 0;
    if (r.status != 0 || std::sscanf(r.out.c_str(), "%zu %zu %lf", &bytes, &regions, &ns) != 3) {
      state.SkipWithError("the child did not measure");
      return;
    }
    state.counters["copied_KiB"] = static_cast<double>(bytes) / 1024;
    state.counters["regions"] = static_cast<double>(regions);
    state.counters["ns_per_restore"] = ns;
  }
}
BENCHMARK(snapshot_restore)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace railroad::bench
