// Simulated time against wall time: one simulated day of the whole system
// under railroad-sim, run as a child process, start-up of the process
// included, each iteration one run:
// - sim_day: the table on /dev/null;
// - sim_day_reference: the same with another build of railroad-sim, named by
//   the environment variable RAILROAD_SIM_REFERENCE (a build from before a
//   change, to compare with); skipped without it;
// - sim_day_file: the table to a regular file, against day_lines_file, the
//   same lines written alone, one write(2) each, to a regular file in the
//   same folder: what the day costs beyond its output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace railroad::bench {
namespace {

constexpr double day_seconds = 86'400.0;

// Runs `program 86400` with its standard output on `out`; false when it did
// not end with 0.
bool simulate_a_day(const char* program, const char* out) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  std::string path = program;
  char seconds[] = "86400";
  char* argv[] = {path.data(), seconds, nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A regular file of the benchmark's own, in the folder for temporary files.
const std::string& scratch_file() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                    "/railroad-sim-bench-" + std::to_string(::getpid());
    std::atexit([] { ::unlink(scratch_file().c_str()); });
    return p;
  }();
  return path;
}

void run_days(benchmark::State& state, const char* program, const char* out) {
  double wall = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!simulate_a_day(program, out)) {
      state.SkipWithError("railroad-sim 86400 did not end with status 0");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Simulated seconds per wall second.
  state.counters["sim_s_per_s"] = day_seconds * static_cast<double>(state.iterations()) / wall;
}

void sim_day(benchmark::State& state) { run_days(state, RAILROAD_SIM, "/dev/null"); }
BENCHMARK(sim_day)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void sim_day_reference(benchmark::State& state) {
  const char* const reference = std::getenv("RAILROAD_SIM_REFERENCE");
  if (reference == nullptr || *reference == '\0') {
    state.SkipWithError("RAILROAD_SIM_REFERENCE names no railroad-sim to compare with");
    return;
  }
  run_days(state, reference, "/dev/null");
}
BENCHMARK(sim_day_reference)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void sim_day_file(benchmark::State& state) {
  run_days(state, RAILROAD_SIM, scratch_file().c_str());
}
BENCHMARK(sim_day_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The day's lines, as railroad-sim writes them (27 909 of them).
const std::vector<std::string>& day_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> all;
    const std::string table = scratch_file() + ".table";
    if (!simulate_a_day(RAILROAD_SIM, table.c_str())) return all;
    std::ifstream in(table, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ::unlink(table.c_str());
    const std::string whole = text.str();
    for (std::size_t at = 0; at < whole.size();) {
      const std::size_t end = whole.find('\n', at);
      const std::size_t next = end == std::string::npos ? whole.size() : end + 1;
      all.push_back(whole.substr(at, next - at));
      at = next;
    }
    return all;
  }();
  return lines;
}

void day_lines_file(benchmark::State& state) {
  const std::vector<std::string>& lines = day_lines();
  if (lines.empty()) {
    state.SkipWithError("railroad-sim 86400 wrote no table");
    return;
  }
  for (auto _ : state) {
    const int fd = ::open(scratch_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot open the scratch file");
      return;
    }
    for (const std::string& line : lines) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        state.SkipWithError("a line was not written whole");
        break;
      }
    }
    ::close(fd);
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(day_lines_file)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace railroad::bench
