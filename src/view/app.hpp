// railroad-view: draws the line live in the terminal from a table on standard
// input. The whole program; main only calls it.
#pragma once

namespace railroad::view {

// Runs railroad-view with its command line on the calling thread, the only
// one: blocks until the view is left, then returns the exit status (0 when
// left, 1 for a bad line of the table or a failed read, 2 for a bad command
// line or an unusable terminal). The terminal is restored before anything is
// written on standard error. A caught SIGINT, SIGTERM, SIGHUP, SIGPIPE,
// SIGQUIT or SIGABRT ends the process by that signal once the terminal is
// restored, and run() does not return (terminal.hpp says how).
[[nodiscard]] int run(int argc, const char* const* argv);

}  // namespace railroad::view
