// railroad-sim SECONDS [SEED]: runs the unchanged system on the simulated
// platform and writes the table of its first SECONDS simulated seconds, the
// same for the same SEED, then exits 0. railroad-sim --schedule FILE SECONDS
// runs it along the schedule in FILE instead (sim/replay.hpp).
#include <unistd.h>

#include <cstdlib>

#include "sim/arguments.hpp"
#include "sim/replay.hpp"
#include "sim/sim_platform.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  if (railroad::sim::is_replay_command_line(argc, argv))
    return railroad::sim::replay_main(argc, argv);
  const auto options = railroad::sim::parse_command_line(argc, argv);
  if (!options) {
    const ssize_t n = ::write(STDERR_FILENO, railroad::sim::usage, sizeof railroad::sim::usage - 1);
    (void)n;
    return 2;
  }
  static railroad::sim::sim_platform_t platform(*options);
  platform.install();
  railroad::run();
}
