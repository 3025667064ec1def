/*
 * Turns railroad-explore's arguments into a command_t, or into nothing and a one-line reason. The
 * tool's parser first splits the line by the option table, then each option is applied in turn,
 * and last the SECONDS operand is read and held against the limit. The limit must wait until the
 * options are applied, because --fine-steps chooses which one counts. The first error ends the
 * work, and the half-filled command is dropped.
 */
#include "explore/command.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sim/arguments.hpp"
#include "tool/options.hpp"
#include "tool/quote.hpp"

namespace railroad::explore {
namespace {

// Zero gives nothing, just as text that is no number does, so callers need a single check for
// both.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  const auto n = sim::parse_seed(text);  // an unsigned decimal integer
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// A new option needs a row here and its own branch in apply, whose last branch takes every name
// not tested before it as --save-schedules.
constexpr tool::option_spec_t specs[] = {
    {"--jobs", "-j", "a value"},
    {"--max-classes", {}, "a value"},
    {"--save-schedules", {}, "a value"},
    {"--late", {}, "a value"},
    {"--fine-steps"},
};

// Applies one option with a value; false with `error` set if it is wrong.
bool apply(std::string_view name, std::string_view v, command_t& c, std::string& error) {
  if (name == "--fine-steps") {
    c.fine_steps = true;
  } else if (name == "--jobs") {
    const auto n = parse_count(v);
    // The upper bound is checked on the 64-bit value, before the cast to unsigned below could cut
    // it short.
    if (!n || *n > 1024) {
      error = "-j wants a number of jobs from 1 to 1024, not " + tool::argument(v);
      return false;
    }
    c.options.jobs = static_cast<unsigned>(*n);
  } else if (name == "--max-classes") {
    const auto n = parse_count(v);
    if (!n) {
      error = "--max-classes wants a positive number, not " + tool::argument(v);
      return false;
    }
    c.options.max_classes = *n;
  } else if (name == "--late") {
    // parse_late writes the reason into error itself, so nothing is added here.
    const auto late = sim::parse_late(v, error);
    if (!late) return false;
    c.options.late = *late;
    // The text is kept beside the parsed value because the report and the replay line repeat it as
    // it was typed.
    c.late = v;
  } else {
    if (v.empty()) {
      error = "--save-schedules wants a directory";
      return false;
    }
    c.save_dir = v;
  }
  return true;
}

// Writes a span as decimal seconds without trailing zeros, for spans that are not negative:
// 7'000'000'000 ns gives "7" and 16'500'000'000 ns gives "16.5".
std::string seconds_text(time_span_t span) {
  const std::int64_t ns = span.nanoseconds();
  std::string text = std::to_string(ns / 1'000'000'000);
  std::int64_t fraction = ns % 1'000'000'000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Restores the leading zeros that to_string drops. For 16.05 s the fraction is 50'000'000,
    // eight digits, so one zero goes in front: "050000000", trimmed to "05". The trimming stops in
    // time because a fraction other than 0 has a digit that is not '0'.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

}  // namespace

std::optional<time_span_t> span_operand(const std::vector<std::string_view>& operands,
                                        std::string& error) {
  if (operands.size() != 1) {
    error = operands.empty() ? "SECONDS is missing" : "one SECONDS only";
    return std::nullopt;
  }
  auto length = sim::parse_seconds(operands[0]);
  if (!length)
    error = "SECONDS must be a decimal number of seconds, not " + tool::argument(operands[0]);
  // Empty when the text was no number, with error already set, so the caller only has to pass the
  // failure on.
  return length;
}

std::optional<command_t> parse_command(int argc, const char* const* argv, std::string& error,
                                       time_span_t longest, time_span_t longest_fine_steps) {
  auto parsed = tool::parse_command_line(argc, argv, specs);
  if (auto* wrong = std::get_if<tool::usage_error_t>(&parsed)) {
    error = std::move(wrong->message);
    return std::nullopt;
  }
  const auto& line = std::get<tool::command_line_t>(parsed);
  command_t c;
  c.help = line.request == tool::request_t::help;
  c.version = line.request == tool::request_t::version;
  // Returns before the operand is looked at, so --help and --version work without SECONDS. The
  // length is then unset, and run_command answers both requests before it would explore.
  if (c.help || c.version) return c;
  for (const tool::option_t& o : line.options) {
    if (!apply(o.name, o.value, c, error)) return std::nullopt;
  }
  const auto length = span_operand(line.operands, error);
  if (!length) return std::nullopt;
  // With --fine-steps but no limit of its own (0), the ordinary limit still applies.
  const bool fine_limit = c.fine_steps && longest_fine_steps.nanoseconds() != 0;
  const time_span_t limit = fine_limit ? longest_fine_steps : longest;
  // The limit itself is allowed: with a limit of 7000 s, 7000 passes and 7000.5 is refused.
  if (limit.nanoseconds() != 0 && length->nanoseconds() > limit.nanoseconds()) {
    error = "SECONDS " + tool::argument(line.operands[0]) + " is too long: a run of at most " +
            seconds_text(limit) + " simulated seconds can be explored" +
            (fine_limit ? " with --fine-steps" : "");
    return std::nullopt;
  }
  c.seconds = line.operands[0];
  c.options.length = *length;
  return c;
}

// The limits of 16000 and 7000 seconds are plain text here, while parse_command enforces those its
// caller passes, so a change to either must be made in both places.
std::string help_text() {
  return std::string(usage) +
         "\n"
         "Runs every schedule of the railroad's first SECONDS simulated seconds, one run for\n"
         "each class of schedules that differ only in the order of independent steps, checks\n"
         "the system's invariants after every step, and reports what the runs found.\n"
         "\n"
         "  SECONDS               simulated seconds from start-up, fractions allowed (16.5);\n"
         "                        at most 16000, the longest span one run can hold\n"
         "  -j N, --jobs N        runs N schedules at a time (default: every core)\n"
         "  --max-classes N       runs only the first N classes of the sequential order (one\n"
         "                        at a time: the same classes at every -j); the report says so\n"
         "  --save-schedules DIR  writes the schedule of each fault listed into DIR, for\n"
         "                        railroad-sim --schedule FILE SECONDS\n"
         "  --late S              lets threads run up to S seconds late: the clock may move\n"
         "                        on to the next due time while threads can run, if none of\n"
         "                        them became ready more than S before it (0.2)\n"
         "  --fine-steps          steps as fine as the program's own atomicity: another\n"
         "                        thread may also run before each access to a shared\n"
         "                        variable and each write of standard output, inside\n"
         "                        monitors too (a call of a monitor another thread is\n"
         "                        inside waits for it); SECONDS at most 7000\n"
         "  -h, --help            prints this help\n"
         "  --version             prints the version\n"
         "\n"
         "Exit status: 0 every class ran and nothing was found; 1 a deadlock or an invariant\n"
         "violation was found; 2 bad arguments; 3 --max-classes stopped an exploration that\n"
         "found nothing; 4 the explorer itself failed.\n";
}

}  // namespace railroad::explore
