/*
 * Turns argument text into values, or into nothing plus a one-line reason, without printing or
 * exiting. The number parsers read digit by digit and check the range as they go, so long input
 * cannot overflow. The command line passes first through the tool parser, which splits options
 * from operands; the operands are then counted before they are parsed, and the first problem found
 * is the one reported.
 */
#include "sim/arguments.hpp"

namespace railroad::sim {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr char seconds_expected[] = "a decimal number from 0 to 1000000000 expected";
constexpr char seed_expected[] = "an unsigned integer from 0 to 18446744073709551615 expected";

}  // namespace

std::optional<time_span_t> parse_seconds(std::string_view text) noexcept {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Digits are needed on both sides of a point: "", ".5" and "5." are all refused.
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char c : whole) {
    if (!is_digit(c)) return std::nullopt;
    seconds = seconds * 10 + (c - '0');
    // Checking after each digit keeps the value below about ten times max_seconds, so the next
    // multiplication fits 64 bits.
    if (seconds > max_seconds) return std::nullopt;
  }
  std::int64_t nanoseconds = 0;
  // The weight of the first decimal: "0.25" gives 2 * 100000000 + 5 * 10000000 = 250000000. After
  // nine decimals it has been divided down to 0, so later digits are still checked but add
  // nothing.
  std::int64_t scale = 100'000'000;
  for (const char c : fraction) {
    if (!is_digit(c)) return std::nullopt;
    nanoseconds += (c - '0') * scale;
    scale /= 10;
  }
  if (seconds == max_seconds && nanoseconds != 0) return std::nullopt;
  return time_span_t::from_nanoseconds(seconds * 1'000'000'000 + nanoseconds);
}

std::optional<time_span_t> parse_late(std::string_view text, std::string& error) {
  auto late = parse_seconds(text);
  if (!late) {
    error = "--late wants a number of seconds, 0 or more (0.2), not " + tool::argument(text);
  }
  return late;
}

std::optional<std::uint64_t> parse_seed(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t seed = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests seed * 10 + digit <= UINT64_MAX without computing it. With seed 1844674407370955161,
    // digit 5 gives that same bound and passes; digit 6 gives a bound one lower and is refused.
    if (seed > (UINT64_MAX - digit) / 10) return std::nullopt;
    seed = seed * 10 + digit;
  }
  return seed;
}

std::optional<command_t> parse_command_line(int argc, const char* const* argv,
                                            std::string* refusal) {
  std::string ignored;
  std::string& why = refusal != nullptr ? *refusal : ignored;
  static constexpr tool::option_spec_t specs[] = {{"--schedule", {}, "a FILE"}};
  auto parsed = tool::parse_command_line(argc, argv, specs);
  if (auto* error = std::get_if<tool::usage_error_t>(&parsed)) {
    why = std::move(error->message);
    return std::nullopt;
  }
  const auto& line = std::get<tool::command_line_t>(parsed);
  command_t command;
  command.request = line.request;
  if (line.request != tool::request_t::run) return command;
  for (const tool::option_t& o : line.options) {
    // An empty value is refused below, so a schedule already set means the option came before.
    if (!command.schedule.empty()) {
      why = "one --schedule only";
      return std::nullopt;
    }
    command.schedule = o.value;
    if (command.schedule.empty()) {
      why = "--schedule needs a FILE";
      return std::nullopt;
    }
  }
  // Also the index of the first surplus operand, which the refusal quotes.
  const std::size_t most = command.schedule.empty() ? 2 : 1;
  if (line.operands.empty()) {
    why = "missing SECONDS";
    return std::nullopt;
  }
  if (line.operands.size() > most) {
    why = "unexpected argument " + tool::argument(line.operands[most]);
    if (!command.schedule.empty()) why += ": a run along a schedule takes no SEED";
    return std::nullopt;
  }
  const auto length = parse_seconds(line.operands[0]);
  if (!length) {
    why = "invalid SECONDS " + tool::argument(line.operands[0]) + ": " + seconds_expected;
    return std::nullopt;
  }
  command.options.length = *length;
  if (line.operands.size() == 2) {
    const auto seed = parse_seed(line.operands[1]);
    if (!seed) {
      why = "invalid SEED " + tool::argument(line.operands[1]) + ": " + seed_expected;
      return std::nullopt;
    }
    command.options.seed = *seed;
  }
  return command;
}

}  // namespace railroad::sim
