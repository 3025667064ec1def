// explore(): runs every schedule of a program on the simulated platform, one
// run per class of equivalent schedules (dpor.hpp), on several processes.
//
// The calling process is the coordinator: it keeps the exploration tree and
// forks, before anything else, one worker process per job slot; each worker
// forks a fresh child for every run (a fork is safe there because the worker
// has one thread), and the child installs the simulated platform with an
// observer that follows the job's choices and its sleep set. The child writes
// its steps straight into memory it shares with the coordinator, nothing
// allocated per step, and checks the program's invariants after every step.
// Call explore() while the calling process has one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/time.hpp"
#include "explore/dpor.hpp"
#include "sim/schedule.hpp"

namespace railroad::explore {

using concurrency::time_span_t;

// The program under exploration. Every hook runs in the child of a run.
struct program_t {
  // Starts the program on the main thread; nullptr: the system's start-up.
  void (*body)() = nullptr;
  // After every step, by the thread that holds the scheduler: nullptr when
  // every invariant holds, else a one-line reason.
  const char* (*check_step)() noexcept = nullptr;
  // At the end of a run that reached its end, with the table it wrote.
  const char* (*check_end)(std::string_view table) noexcept = nullptr;
  // An outcome worth listing, from the table, written to `out` (NUL ended);
  // nullptr: none.
  void (*outcome)(std::string_view table, char* out, std::size_t size) noexcept = nullptr;
  // Explored with steps as fine as its own atomicity (sim_options_t).
  bool fine_steps = false;
};

struct explore_options_t {
  time_span_t length = time_span_t::from_nanoseconds(0);
  program_t program;
  unsigned jobs = 0;              // worker processes; 0: one per core this process may use
  std::uint64_t max_classes = 0;  // stop after this many classes; 0: no bound
  bool progress = false;          // a progress line on standard error
  std::size_t max_reported = 10;  // faults listed with their schedules, per kind
};

// A fault found, in the lowest schedule of its class.
struct found_t {
  run_end_t end = run_end_t::violation;
  std::string message;                // the first invariant that failed, or how the run ended
  std::string err;                    // what the run wrote on standard error
  sim::schedule_t schedule;           // choices, for railroad-sim --schedule
  std::vector<std::uint8_t> threads;  // the thread of every step
};

struct explore_report_t {
  std::uint64_t classes = 0;  // runs that were a class of their own
  std::uint64_t runs = 0;     // every run, sleep-set blocked ones included
  std::uint64_t blocked = 0;
  std::uint64_t tables = 0;  // distinct tables written by the classes
  std::uint64_t deadlocks = 0;
  std::uint64_t violations = 0;
  std::map<std::string, std::uint64_t> outcomes;  // outcome: classes
  std::vector<found_t> found;   // deadlocks first, then violations, each by schedule
  bool complete = false;        // every class ran
  std::string error;            // a run that did not follow its job: the explorer failed
  std::uint64_t max_steps = 0;  // the longest run
  unsigned jobs = 0;
  double seconds = 0;
  double coordinator_seconds = 0;  // processor time of the coordinator itself
  tree_t::counts_t tree;
};

[[nodiscard]] explore_report_t explore(const explore_options_t& options);

// The processors this process may run on.
[[nodiscard]] unsigned usable_cores() noexcept;

// The choices of a run at its points where two or more threads could run,
// with the last ones that take the lowest runnable thread left off.
[[nodiscard]] sim::schedule_t schedule_of(const event_t* events, std::size_t n);

}  // namespace railroad::explore
