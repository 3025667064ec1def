// The benchmarks' driver: runs every benchmark (repeated, interleaved at
// random, so that a slow spell of a shared machine falls on both sides of a
// pair alike), then prints, for each pair, the ratio of the medians of the
// system's figure to its baseline's, with the target it must meet.
//
// railroad_bench [--pin] [--strict] [Google Benchmark flags]: --pin puts the
// two threads of each hand-off benchmark on two fixed processors (see
// pinning.hpp); --strict makes a missed target end the run with status 1.
// Colours only on a terminal (and not with NO_COLOR set), so that a
// redirected report is plain text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/pinning.hpp"

namespace railroad::bench {
namespace {

// A figure of the system and its baseline from the same run, with the largest
// ratio the system may have. A figure is a benchmark's median real time per
// iteration in ns, named by the benchmark (function), or the median of one of
// its counters, named "benchmark.counter". A baseline without a figure is a
// fixed budget. A pair measured in one benchmark gives its own ratio figure.
struct pair_t {
  const char* title;
  const char* system;
  const char* baseline;  // or nullptr
  double budget_ns;      // the baseline's figure when it has none
  const char* ratio;     // the figure that is the ratio itself, or nullptr
  double target;         // system / baseline must not exceed this
};

constexpr std::array<pair_t, 13> pairs = {{
    {"open entry call, uncontended", "open_entry_monitor", "open_entry_std_mutex", 0, nullptr, 2.0},
    {"blocked entry released, round trip", "blocked_entry.monitor_ns", "blocked_entry.condvar_ns",
     0, "blocked_entry.ratio", 1.0},
    // Before its one wake-up the ride makes six procedure calls and a hand-over and reads the
    // clock, where the bare hand-offs take two locks: at most a tenth more.
    {"one ride, VERONA to VICENZA", "ride.stations_ns", "ride.handoffs_ns", 0, "ride.ratio", 1.1},
    // A simulated day must take well under 2 s of wall time: at most half of that.
    {"simulated day (railroad-sim) vs 2 s", "sim_day", nullptr, 2e9, nullptr, 0.5},
    // Beyond writing its table, a simulated day may cost at most as much again.
    {"simulated day to a file vs its lines", "sim_day_file", "day_lines_file", 0, nullptr, 2.0},
    // Against the railroad-sim named by RAILROAD_SIM_REFERENCE (one that ran its threads as OS
    // threads): at most a tenth. Left out without it.
    {"simulated day vs reference build", "sim_day", "sim_day_reference", 0, nullptr, 0.1},
    // The train graph: a day's table read and a window drawn in well under a second; the
    // reader at most a few times the bare cutting into lines; the heap a graph holds set by
    // its window, not by how much of the table it read.
    {"graph: a day read, 400 s drawn vs 1 s", "graph_day_last_400_s", nullptr, 1e9, nullptr, 0.25},
    {"table reader vs line split, a day", "table_day_read", "table_day_split", 0, nullptr, 20},
    {"graph heap, 400 s: day's end vs start", "graph_heap_last_400_s.held_bytes",
     "graph_heap_first_400_s.held_bytes", 0, nullptr, 1.5},
    // Every call at one stamp: the time per line of 10^6 lines against 10^4 stays flat, since
    // a label is checked only against the few boxes near it.
    {"graph, calls at one stamp: per line, 10^6 vs 10^4", "graph_one_stamp.large_ns",
     "graph_one_stamp.small_ns", 0, "graph_one_stamp.ratio", 1.5},
    // One class of the first circuit explored (in a worker that puts its memory back before
    // each run; the whole circuit explored on one processor, divided by its classes), against
    // one seeded run of it in a fresh child: at most a twentieth. 0.042 to 0.044 on a quiet
    // machine (docs/performance.md), 0.053 to 0.056 for the build before, whose bounded form
    // of this benchmark gave 0.060 to 0.063.
    {"explored class vs forked seeded run", "explore_classes.ns_per_class", "forked_seeded_run", 0,
     nullptr, 0.05},
    // The first circuit explored whole with states merged at every jump of the clock, against
    // every class run from the start, both on one processor with one job: at most a tenth;
    // and the same for 51.5 s. Most of the merged side is the first instant's graph and the
    // groups of tables at the first jumps (docs/explorer.md).
    {"first circuit: states merged vs stateless", "explore_states_vs_stateless.stateful_s",
     "explore_states_vs_stateless.stateless_s", 0, "explore_states_vs_stateless.ratio", 0.1},
    {"51.5 s: states merged vs stateless", "explore_states_vs_stateless_51.stateful_s",
     "explore_states_vs_stateless_51.stateless_s", 0, "explore_states_vs_stateless_51.ratio", 0.1},
}};

// Remembers the median real time per iteration of each benchmark, in ns (or
// its only run's, without repetitions), while the console shows them all.
class ratio_reporter_t final : public benchmark::ConsoleReporter {
 public:
  explicit ratio_reporter_t(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      const std::string& name = run.run_name.function_name;
      figures_[name] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
      for (const auto& [counter, value] : run.counters) figures_[name + "." + counter] = value;
    }
  }

  [[nodiscard]] const std::map<std::string, double>& figures() const noexcept { return figures_; }

 private:
  static double to_ns(benchmark::TimeUnit unit) noexcept {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kNanosecond:
        break;
    }
    return 1.0;
  }

  std::map<std::string, double> figures_;
};

int print_ratios(const std::map<std::string, double>& figures) {
  int missed = 0;
  if (figures.empty()) return missed;  // nothing was run (--benchmark_list_tests)
  std::printf("\n%-36s %14s %14s  %s\n", "pair", "system", "baseline", "ratio");
  for (const pair_t& p : pairs) {
    const auto sys = figures.find(p.system);
    if (sys == figures.end()) continue;
    double baseline = p.budget_ns;
    if (p.baseline != nullptr) {
      const auto base = figures.find(p.baseline);
      if (base == figures.end()) continue;
      baseline = base->second;
    }
    if (baseline <= 0.0) continue;
    double ratio = sys->second / baseline;
    if (p.ratio != nullptr) {
      const auto own = figures.find(p.ratio);
      if (own == figures.end()) continue;
      ratio = own->second;
    }
    const bool pass = ratio <= p.target;
    if (!pass) ++missed;
    std::printf("%-36s %14.1f %14.1f  ratio: %.3f (target <= %g) %s\n", p.title, sys->second,
                baseline, ratio, p.target, pass ? "PASS" : "MISS");
  }
  std::printf(
      "(figures in ns: medians over the repetitions; a paired benchmark's ratio is the median\n"
      " of its repetitions' own ratios; a baseline without a benchmark is a budget)\n");
  return missed;
}

// Google Benchmark's own console colours whatever the output is; ours asks.
benchmark::ConsoleReporter::OutputOptions console_options() noexcept {
  const bool colour = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  return colour ? benchmark::ConsoleReporter::OO_ColorTabular
                : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace
}  // namespace railroad::bench

int main(int argc, char** argv) {
  // Defaults first, so that flags given on the command line override them.
  std::vector<char*> args{argv[0]};
  static char repetitions[] = "--benchmark_repetitions=15";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.end(), {repetitions, interleave, aggregates, min_time});
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pin") == 0) {
      railroad::bench::pin_threads = true;
    } else if (std::strcmp(argv[i], "--strict") == 0) {
      strict = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  railroad::bench::ratio_reporter_t reporter(railroad::bench::console_options());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const int missed = railroad::bench::print_ratios(reporter.figures());
  if (missed > 0) std::printf("%d target%s missed\n", missed, missed == 1 ? "" : "s");
  return strict && missed > 0 ? 1 : 0;
}
