// railroad-sim --schedule FILE SECONDS: runs a program along one schedule
// (schedule.hpp) exactly, lists every step on standard error, and checks the
// program's invariants after each, so that a schedule an exploration
// reported can be run again and debugged.
//
// Standard output is the table, as railroad-sim writes it. Standard error has
// one line per step ("step 12 at 10.100000000 s: the_train, procedure call
// PADOVA, writes PADOVA system_time, woke normal, ends at step point"), one
// per jump of the clock, and a last line saying how the run ended. Exit
// status: 0 at the end of the run with every invariant kept and the table
// well formed; 1 when an invariant fails (after its step's line, with the
// message) or the table is not well formed; 2 for bad arguments, a file that
// cannot be read or is not a schedule (both found before anything runs), or
// a choice of a thread that cannot run at its point (found only as the run
// reaches it: standard error then says how much of standard output the
// schedule led to); 3 on a deadlock, as railroad-sim.
#pragma once

#include <cstddef>
#include <string_view>

#include "sim/sim_platform.hpp"

namespace railroad::sim {

// The program a replay runs, with the checks it makes: the hooks of an
// exploration's program (explore/explorer.hpp), run in this process.
struct replay_program_t {
  // Starts the program on the main thread and never returns (it waits for
  // ever at its end, so that the platform ends the run).
  void (*body)() = nullptr;
  // The threads the program makes, main included: a choice names one of
  // 0 .. threads - 1, checked before anything runs.
  std::size_t threads = sim_platform_t::max_threads;
  // After every step: nullptr when every invariant holds, else why not.
  const char* (*check_step)() noexcept = nullptr;
  // At the end of the run, with the whole of standard output.
  const char* (*check_end)(std::string_view table) noexcept = nullptr;
  // Told before the program starts how late its threads may run (the
  // schedule's "late" line; negative: never); nullptr: it need not know.
  void (*lateness)(time_span_t late) noexcept = nullptr;
};

// Runs `program` along the schedule in the file at `path` for `length`;
// returns only when the file cannot be read or is not a schedule (status
// exit_status::usage, after its message). Call it on the process's main
// thread, before any other thread exists.
[[nodiscard]] int replay_main(const char* path, time_span_t length,
                              const replay_program_t& program);

}  // namespace railroad::sim
