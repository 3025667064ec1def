// The command line of railroad-sim: SECONDS [SEED], or --help, or --version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/sim_platform.hpp"
#include "tool/options.hpp"

namespace railroad::sim {

// The longest run railroad-sim accepts, in whole seconds.
inline constexpr std::int64_t max_seconds = 1'000'000'000;

// Decimal seconds, not negative: digits, optionally a point and more digits
// ("51", "0.5", "86400.5"); digits past the ninth decimal are dropped. Nothing
// for anything else, or for more than max_seconds.
[[nodiscard]] std::optional<time_span_t> parse_seconds(std::string_view text) noexcept;

// The value of --late: decimal seconds as parse_seconds reads them (0 or
// more); nothing, with `error` set to a one-line reason, for anything else.
[[nodiscard]] std::optional<time_span_t> parse_late(std::string_view text, std::string& error);

// An unsigned decimal integer that fits 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_seed(std::string_view text) noexcept;

// A railroad-sim command line: a seeded run, or a run along a schedule.
struct command_t {
  tool::request_t request = tool::request_t::run;  // --help or --version instead
  sim_options_t options;                           // length and seed (1 when left out)
  std::string_view schedule;                       // --schedule FILE; empty: a seeded run
};

// `railroad-sim SECONDS [SEED]` or `railroad-sim --schedule FILE SECONDS`
// (argv[0] is the program; tool/options.hpp's rules). Nothing when the
// arguments are wrong or missing, and then, given `refusal`, the one line
// saying why (without the program's name or a line feed).
[[nodiscard]] std::optional<command_t> parse_command_line(int argc, const char* const* argv,
                                                          std::string* refusal = nullptr);

inline constexpr char usage[] = "usage: railroad-sim SECONDS [SEED]\n";
inline constexpr char replay_usage[] = "usage: railroad-sim --schedule FILE SECONDS\n";

inline constexpr char help[] =
    "usage: railroad-sim SECONDS [SEED]\n"
    "       railroad-sim --schedule FILE SECONDS\n"
    "       railroad-sim --help | --version\n"
    "\n"
    "Runs the railroad system on a simulated clock and writes at once the table that\n"
    "railroad writes during its first SECONDS seconds; the same SEED gives the same\n"
    "table, byte for byte.\n"
    "\n"
    "  SECONDS    how long the run lasts, counted from start-up: a decimal number\n"
    "             from 0 to 1000000000, fractions allowed (51, 0.5, 3600); a line\n"
    "             is written if it falls due at SECONDS or earlier\n"
    "  SEED       an unsigned integer from 0 to 18446744073709551615 (default 1);\n"
    "             it picks the order in which threads ready at the same moment run\n"
    "  --schedule FILE\n"
    "             run along the schedule in FILE instead of a seed (as\n"
    "             railroad-explore writes it), list every step on standard error\n"
    "             and check the system's invariants after each; 1 on a violation\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 when the run reaches SECONDS; 1 when the table cannot be written\n"
    "or the elapsed-time stamp runs out, as in railroad itself (SECONDS 86403.1 or\n"
    "more: the first line due 86400.5 s or later, the call at VICENZA at 86403.1 s,\n"
    "ends the run with a range error); 2 for bad arguments; 3 for a deadlock.\n";

inline constexpr char version[] = "railroad-sim (railroad) " RAILROAD_VERSION "\n";

}  // namespace railroad::sim
