/*
 * Turns the command line into options for the view, or into one line saying what is wrong. The
 * shared parser in tool splits the words and settles --help and --version; its result is then
 * translated into this program's own types. Requests for help or the version return first, with
 * default options, then operands are refused, and last the options are read in order, each speed
 * passing through parse_speed.
 */
#include "view/arguments.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "tool/options.hpp"

namespace railroad::view {

std::optional<double> parse_speed(const std::string& text) noexcept {
  // Digits with at most one point, and a digit somewhere: no sign, no
  // exponent, no "inf" or "nan".
  bool digit = false;
  bool point = false;
  // strtod alone would also take leading blanks, a sign, "1e3", "0x10" and "nan", so the
  // characters are checked before it runs.
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // Refuses "" and ".", which get through the loop without a digit.
  if (!digit) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // A run of digits too long for a double comes back from strtod as infinity and is refused here.
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

std::variant<command_line_t, usage_error_t> parse_command_line(int argc, const char* const* argv) {
  static constexpr tool::option_spec_t specs[] = {{"--speed", {}, "a value"},
                                                  {"--exit-at-end", {}, {}}};
  auto parsed = tool::parse_command_line(argc, argv, specs);
  if (auto* wrong = std::get_if<tool::usage_error_t>(&parsed)) {
    return usage_error_t{std::move(wrong->message)};
  }
  const auto& line = std::get<tool::command_line_t>(parsed);
  if (line.request == tool::request_t::help) return command_line_t{command_t::help, {}};
  if (line.request == tool::request_t::version) return command_line_t{command_t::version, {}};
  if (!line.operands.empty()) {
    return usage_error_t{"unexpected argument " + tool::argument(line.operands[0]) +
                         ": the table is read from standard input"};
  }
  command_line_t result;
  // Options come in command-line order, so the last --speed wins: "--speed 2 --speed 5" gives 5. A
  // bad value is refused even if a good one follows it.
  for (const tool::option_t& o : line.options) {
    if (o.name == "--exit-at-end") {
      result.options.exit_at_end = true;
      continue;
    }
    // With two specs, what is not --exit-at-end is --speed; a third option needs its own branch
    // before this line.
    const std::string value(o.value);
    const auto speed = parse_speed(value);
    if (!speed) {
      return usage_error_t{"--speed " + tool::argument(value) +
                           ": not a non-negative decimal number"};
    }
    result.options.speed = speed;
  }
  return result;
}

std::string help_text() {
  // usage ends with its own line feed, so the "\n" after it leaves a blank line.
  return std::string(usage) +
         "\n"
         "Draws the railroad's line live in the terminal from the table on standard\n"
         "input, as railroad or railroad-sim writes it: the five stations\n"
         "with the return run, the train where it is now with the travelers aboard,\n"
         "the travelers waiting at each station in order of arrival, the elapsed\n"
         "seconds and the last lines of the table.\n"
         "\n"
         "  --speed F      play the table back at F times real time by its stamps\n"
         "                 (for a file or a fast writer such as railroad-sim);\n"
         "                 0 shows only the final state. Without it, the picture\n"
         "                 follows the lines as they arrive.\n"
         "  --exit-at-end  leave at the end of the input; without it the last\n"
         "                 picture stays until a key is pressed\n"
         "  --help         print this help and exit\n"
         "  --version      print the version and exit\n"
         "\n"
         "Keys: q leaves. NO_COLOR in the environment turns colour off.\n"
         "Standard output must be a terminal; railroad-graph draws a table to a file.\n"
         "Exit status: 0 when left, 1 for a bad line of the table, 2 for a bad\n"
         "command line or when standard output is not a terminal.\n";
}

}  // namespace railroad::view
