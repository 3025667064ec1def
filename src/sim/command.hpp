// railroad-sim's whole command: a seeded run of a program on the simulated
// platform, or a run along a schedule (replay.hpp), --help and --version.
#pragma once

#include "sim/replay.hpp"

namespace railroad::sim {

// Parses the command line (arguments.hpp) and runs `program` as it asks.
// Returns the status of help, version or a refusal; a run ends the process
// as the platform decides. Call it on the process's main thread, before any
// other thread exists.
[[nodiscard]] int sim_main(int argc, const char* const* argv, const replay_program_t& program);

}  // namespace railroad::sim
