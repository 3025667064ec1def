#include "sim/command.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "sim/arguments.hpp"
#include "sim/sim_platform.hpp"
#include "tool/messages.hpp"

namespace railroad::sim {
namespace {

constexpr std::string_view name = "railroad-sim";

// The usage line of the form the command line took.
std::string_view usage_of(int argc, const char* const* argv) noexcept {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--schedule")) return replay_usage;
  }
  return usage;
}

}  // namespace

int sim_main(int argc, const char* const* argv, const replay_program_t& program) {
  std::string refusal;
  const auto command = parse_command_line(argc, argv, &refusal);
  if (!command) return tool::refuse(name, refusal, usage_of(argc, argv));
  switch (command->request) {
    case tool::request_t::help:
      return tool::print(name, help);
    case tool::request_t::version:
      return tool::print(name, version);
    case tool::request_t::run:
      break;
  }
  if (!command->schedule.empty()) {
    const std::string path(command->schedule);
    return replay_main(path.c_str(), command->options.length, program);
  }
  static sim_platform_t platform(command->options);
  auto system = [&program] { program.body(); };
  // The system's threads stand where the run left them: nothing of it is
  // destroyed, the process just ends with the run's status.
  ::_exit(platform.run(system).status);
}

}  // namespace railroad::sim
