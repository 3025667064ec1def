// railroad-explore SECONDS: runs every schedule of the system's first SECONDS
// simulated seconds, one run per class of equivalent schedules, and reports
// the tables, outcomes and faults found.
#include "check/system_program.hpp"
#include "explore/command.hpp"

int main(int argc, char** argv) {
  return railroad::explore::run_command(argc, argv, railroad::check::explored_system());
}
