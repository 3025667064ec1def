// The exit statuses of the platform, the tools and the explorer, one name
// each. A process that reads another's status back (the explorer, the tests)
// compares it with these names, never with a bare number.
#pragma once

namespace railroad::concurrency::exit_status {

// The run or the tool did what was asked and found nothing wrong.
inline constexpr int success = 0;
// A fault: a range error that ended the system, an invariant that failed,
// a fault the explorer found, a table that is not one, output that could not
// be written.
inline constexpr int failure = 1;
// Bad arguments or an unusable input file named on the command line: one line
// saying why, the usage line, nothing done.
inline constexpr int usage = 2;
// The simulated platform: no thread can run, none is asleep, and one is
// parked (a deadlock).
inline constexpr int deadlock = 3;
// The explorer: its bound stopped it before every class ran, and the classes
// that ran found nothing.
inline constexpr int bounded = 3;
// The explorer itself failed (a run that did not follow its job, a worker
// lost): nothing can be said about the program.
inline constexpr int internal_error = 4;
// A child process could not set itself up (its outputs not redirected).
inline constexpr int child_setup = 125;

}  // namespace railroad::concurrency::exit_status
