// Simulated time against wall time: one simulated day of the whole system
// under railroad-sim, run as a child process with its table on /dev/null.
// Each iteration is one run, start-up of the process included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace railroad::bench {
namespace {

constexpr double day_seconds = 86'400.0;

// Runs `railroad-sim 86400` to its end; false when it did not end with 0.
bool simulate_a_day() {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = RAILROAD_SIM;
  char seconds[] = "86400";
  char* argv[] = {program, seconds, nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void sim_day(benchmark::State& state) {
  double wall = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!simulate_a_day()) {
      state.SkipWithError("railroad-sim 86400 did not end with status 0");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Simulated seconds per wall second.
  state.counters["sim_s_per_s"] = day_seconds * static_cast<double>(state.iterations()) / wall;
}
BENCHMARK(sim_day)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace railroad::bench
