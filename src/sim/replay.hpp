// railroad-sim --schedule FILE SECONDS: runs the system along one schedule
// (schedule.hpp) exactly, lists every step on standard error, and checks the
// invariants (invariants.hpp) after each, so that a schedule an exploration
// reported can be run again and debugged.
//
// Standard output is the table, as railroad-sim writes it. Standard error has
// one line per step ("step 12 at 10.100000000 s: the_train, procedure call
// PADOVA, writes PADOVA system_time, woke normal, ends at step point"), one
// per jump of the clock, and a last line saying how the run ended. Exit
// status: 0 at the end of the run with every invariant kept and the table
// well formed; 1 when an invariant fails (after its step's line, with the
// message) or the table is not well formed; 2 for bad arguments, a file that
// cannot be read or is not a schedule, or a choice of a thread that cannot
// run at its point; 3 on a deadlock, as railroad-sim.
#pragma once

namespace railroad::sim {

// Whether argv[1] is "--schedule": the command line is replay_main's.
[[nodiscard]] bool is_replay_command_line(int argc, const char* const* argv) noexcept;

// Runs the replay; returns only the status of a bad command line (2), after
// its message. Call it on the process's main thread, before any other.
[[nodiscard]] int replay_main(int argc, const char* const* argv);

inline constexpr char replay_usage[] = "usage: railroad-sim --schedule FILE SECONDS\n";

}  // namespace railroad::sim
