// The command line of every tool: one parser, so that --help, --version and
// bad arguments behave the same in each.
//
// Rules, the same in every tool:
// - --help (or -h) and --version win wherever they stand, over anything else on
//   the line, bad arguments included; the first of them counts.
// - An option with a value takes it as "--name=V", "--name V", and for a
//   one-letter option also "-nV" or "-n V". The value after "--name" is taken
//   whatever it looks like ("--from -0" gives the value "-0").
// - "-" alone and words like "-1" (a dash, then a digit) are operands, so that a
//   negative number is refused as a number, not as an unknown option; after
//   "--" every argument is an operand.
// - The first bad argument ends the parse with one line saying why.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace railroad::tool {

struct option_spec_t {
  std::string_view name;               // "--from"
  std::string_view letter = {};        // "-j", or empty
  std::string_view value_needed = {};  // "a number of seconds"; empty: the option takes none
};

enum class request_t : unsigned char { run, help, version };

// One option as given, in command-line order; `name` is the name of its option_spec_t.
struct option_t {
  std::string_view name;
  std::string_view value;
};

struct command_line_t {
  request_t request = request_t::run;
  std::vector<option_t> options;
  std::vector<std::string_view> operands;
};

// What is wrong, in one line without the program's name or a line feed; any
// argument it names is quoted (quote.hpp).
struct usage_error_t {
  std::string message;
};

// argv[0] is the program. The views point into argv.
[[nodiscard]] std::variant<command_line_t, usage_error_t> parse_command_line(
    int argc, const char* const* argv, std::span<const option_spec_t> specs);

// The argument, quoted as usage errors show it: 'word'.
[[nodiscard]] std::string argument(std::string_view text);

}  // namespace railroad::tool
