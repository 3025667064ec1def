// railroad-sim SECONDS [SEED]: runs the unchanged system on the simulated
// platform and writes the table of its first SECONDS simulated seconds, the
// same for the same SEED, then exits 0. railroad-sim --schedule FILE SECONDS
// runs it along the schedule in FILE instead (sim/replay.hpp). --help and
// --version print and exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/arguments.hpp"
#include "sim/replay.hpp"
#include "sim/sim_platform.hpp"
#include "startup.hpp"

namespace {

// Status 0, or 1 when standard output cannot take the text.
int print(const char* text) {
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  std::perror("railroad-sim: write error");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using railroad::sim::request_t;
  switch (railroad::sim::request_of(argc, argv)) {
    case request_t::help:
      return print(railroad::sim::help);
    case request_t::version:
      return print(railroad::sim::version);
    case request_t::run:
      break;
  }
  if (railroad::sim::is_replay_command_line(argc, argv))
    return railroad::sim::replay_main(argc, argv);
  railroad::sim::refusal_t refusal;
  const auto options = railroad::sim::parse_command_line(argc, argv, &refusal);
  if (!options) {
    const std::string text = railroad::sim::refusal_line(refusal) + railroad::sim::usage;
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    (void)n;
    return 2;
  }
  static railroad::sim::sim_platform_t platform(*options);
  auto system = [] { railroad::run(); };
  // The system's threads stand where the run left them: nothing of it is
  // destroyed, the process just ends with the run's status.
  ::_exit(platform.run(system).status);
}
