// railroad-explore's command line, the system as a program to explore, and
// the report it prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "explore/explorer.hpp"

namespace railroad::explore {

struct command_t {
  std::string seconds;  // as given, for the report and the replay line
  explore_options_t options;
  std::string save_dir;  // --save-schedules: one file per fault listed
  bool help = false;
  bool version = false;
};

// Nothing, with `error` set to a one-line reason, for bad arguments.
[[nodiscard]] std::optional<command_t> parse_command(int argc, const char* const* argv,
                                                     std::string& error);

inline constexpr char usage[] =
    "usage: railroad-explore [-j N] [--max-classes N] [--save-schedules DIR] SECONDS\n";
[[nodiscard]] std::string help_text();

// The system: its start-up, its invariants after every step and at the end,
// and, as the outcome of each run, who boards at the train's first call at
// PADOVA.
[[nodiscard]] program_t system_program() noexcept;

// The travelers who board at the first call at PADOVA, from a table: the
// numbers listed at the next call that were not listed at PADOVA ("3 5"),
// or nothing if the table has no line of that call.
[[nodiscard]] std::string padova_boarders(std::string_view table);

// Whether a table that begins so has the line of the call after the first
// at PADOVA: its boarders are known for good.
[[nodiscard]] bool padova_settled(std::string_view table);

// railroad-explore --states (stateful_command.cpp).
[[nodiscard]] int run_stateful_command(int argc, const char* const* argv);
struct stateful_report_t;
[[nodiscard]] std::string format_stateful_report(const stateful_report_t& r,
                                                 std::string_view seconds, bool exact,
                                                 std::string_view save_dir);

// The report on standard output: the same for the same program and SECONDS
// at every number of jobs.
[[nodiscard]] std::string format_report(const explore_report_t& r, std::string_view seconds,
                                        std::string_view save_dir);

// The exit status: 0 all ran and nothing found, 1 a fault (or the explorer
// failed), 3 the bound stopped a run that found nothing.
[[nodiscard]] int exit_status(const explore_report_t& r) noexcept;

// The whole tool: parses, explores, reports; returns the exit status.
[[nodiscard]] int run_command(int argc, const char* const* argv);

}  // namespace railroad::explore
