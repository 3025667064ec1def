/*
 * Turns the command line into options for a simulated run, or into a reason for refusing it.
 * request_of looks for help and version requests; it has to be asked first, since
 * parse_command_line takes --help for an unknown option. parse_command_line hands the arguments to
 * parse_seconds and parse_seed and, on failure, fills a refusal that refusal_line turns into text.
 */
#include "sim/arguments.hpp"

namespace railroad::sim {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "-x", "--name": an option, where "-1" is a (wrong) number.
bool is_option(std::string_view text) noexcept {
  return text.size() > 1 && text[0] == '-' && !is_digit(text[1]);
}

bool is(const char* text, std::string_view word) noexcept { return std::string_view(text) == word; }

constexpr char seconds_expected[] = "a decimal number from 0 to 1000000000 expected";
constexpr char seed_expected[] = "an unsigned integer from 0 to 18446744073709551615 expected";

}  // namespace

std::optional<time_span_t> parse_seconds(std::string_view text) noexcept {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Refuses "", ".5" and "5.": a digit is required before the point and, if there is a point,
  // after it.
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char c : whole) {
    if (!is_digit(c)) return std::nullopt;
    seconds = seconds * 10 + (c - '0');
    // Tested after each digit, so the sum above never exceeds 10,000,000,009 and cannot overflow,
    // however long the text.
    if (seconds > max_seconds) return std::nullopt;
  }
  std::int64_t nanoseconds = 0;
  std::int64_t scale = 100'000'000;
  for (const char c : fraction) {
    if (!is_digit(c)) return std::nullopt;
    nanoseconds += (c - '0') * scale;
    // "0.5" gives 5 * 100,000,000 ns. After nine digits scale is 0, so further ones are checked
    // but add nothing.
    scale /= 10;
  }
  // The limit itself passes, 1000000000.5 does not.
  if (seconds == max_seconds && nanoseconds != 0) return std::nullopt;
  return time_span_t::from_nanoseconds(seconds * 1'000'000'000 + nanoseconds);
}

std::optional<std::uint64_t> parse_seed(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t seed = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap unnoticed: for
    // 18446744073709551616 the last digit 6 allows at most 1844674407370955160, and seed is
    // already 1844674407370955161.
    if (seed > (UINT64_MAX - digit) / 10) return std::nullopt;
    seed = seed * 10 + digit;
  }
  return seed;
}

std::optional<sim_options_t> parse_command_line(int argc, const char* const* argv,
                                                refusal_t* refusal) noexcept {
  refusal_t ignored;
  // A refusal points into argv, so argv must outlive it.
  refusal_t& why = refusal != nullptr ? *refusal : ignored;
  // Options are sought first, so "51 1 2 --x" is refused for --x and not for the 2.
  for (int i = 1; i < argc; ++i) {
    if (is_option(argv[i])) {
      why = {"unknown option", argv[i], nullptr};
      return std::nullopt;
    }
  }
  if (argc < 2) {
    why = {"missing SECONDS", nullptr, nullptr};
    return std::nullopt;
  }
  if (argc > 3) {
    why = {"unexpected argument", argv[3], nullptr};
    return std::nullopt;
  }
  sim_options_t options;
  const auto length = parse_seconds(argv[1]);
  if (!length) {
    why = {"invalid SECONDS", argv[1], seconds_expected};
    return std::nullopt;
  }
  options.length = *length;
  if (argc == 3) {
    const auto seed = parse_seed(argv[2]);
    if (!seed) {
      why = {"invalid SEED", argv[2], seed_expected};
      return std::nullopt;
    }
    options.seed = *seed;
  }
  return options;
}

std::string refusal_line(const refusal_t& refusal) {
  std::string line = "railroad-sim: ";
  line += refusal.reason;
  if (refusal.argument != nullptr) {
    line += " '";
    line += refusal.argument;
    line += "'";
  }
  if (refusal.expected != nullptr) {
    line += ": ";
    line += refusal.expected;
  }
  line += "\n";
  return line;
}

request_t request_of(int argc, const char* const* argv) noexcept {
  for (int i = 1; i < argc; ++i) {
    if (is(argv[i], "--help") || is(argv[i], "-h")) return request_t::help;
    if (is(argv[i], "--version")) return request_t::version;
  }
  return request_t::run;
}

}  // namespace railroad::sim
