// The command line of railroad-view: [--speed F] [--exit-at-end], --help,
// --version.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace railroad::view {

struct options_t {
  // Times real time at which a table is played back by its stamps; nothing:
  // lines are shown as they arrive; 0: only the final state.
  std::optional<double> speed;
  // Leave at the end of the input instead of waiting for a key.
  bool exit_at_end = false;
};

enum class command_t : unsigned char { run, help, version };

struct command_line_t {
  command_t command = command_t::run;
  options_t options;
};

// A wrong command line: what is wrong, in one line without its line feed.
struct usage_error_t {
  std::string message;
};

// argv[0] is the program. --help and --version win over the other arguments.
[[nodiscard]] std::variant<command_line_t, usage_error_t> parse_command_line(
    int argc, const char* const* argv);

// A speed: a non-negative decimal number ("20", "0.5", "0"); nothing otherwise.
[[nodiscard]] std::optional<double> parse_speed(const std::string& text) noexcept;

inline constexpr char usage[] = "usage: railroad-view [--speed F] [--exit-at-end]\n";

// The text of --help.
[[nodiscard]] std::string help_text();

}  // namespace railroad::view
