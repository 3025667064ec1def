// The command line of railroad-sim: SECONDS [SEED].
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sim/sim_platform.hpp"

namespace railroad::sim {

// The longest run railroad-sim accepts, in whole seconds.
inline constexpr std::int64_t max_seconds = 1'000'000'000;

// Decimal seconds, not negative: digits, optionally a point and more digits
// ("51", "0.5", "86400.5"); digits past the ninth decimal are dropped. Nothing
// for anything else, or for more than max_seconds.
[[nodiscard]] std::optional<time_span_t> parse_seconds(std::string_view text) noexcept;

// An unsigned decimal integer that fits 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_seed(std::string_view text) noexcept;

// The options for `railroad-sim SECONDS [SEED]` (argv[0] is the program);
// nothing when the arguments are wrong or missing. SEED is 1 when left out.
[[nodiscard]] std::optional<sim_options_t> parse_command_line(int argc,
                                                              const char* const* argv) noexcept;

inline constexpr char usage[] = "usage: railroad-sim SECONDS [SEED]\n";

}  // namespace railroad::sim
