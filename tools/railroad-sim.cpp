// railroad-sim SECONDS [SEED]: runs the unchanged system on the simulated
// platform and writes the table of its first SECONDS simulated seconds, the
// same for the same SEED, then exits 0. railroad-sim --schedule FILE SECONDS
// runs it along the schedule in FILE instead (sim/replay.hpp). --help and
// --version print and exit.
#include "check/system_program.hpp"
#include "sim/command.hpp"

int main(int argc, char** argv) {
  return railroad::sim::sim_main(argc, argv, railroad::check::replay_program());
}
