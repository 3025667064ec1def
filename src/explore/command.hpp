// railroad-explore's command line, its report, and the whole tool, for any
// program given as explore/explorer.hpp's hooks. The command line is read in
// command_line.cpp, the report written in report.cpp, the tool run here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "explore/explorer.hpp"

namespace railroad::explore {

// What railroad-explore explores: the program, how its outcomes are
// introduced in the report, and the longest span it can explore (a run of it
// takes more steps than one run may hold beyond that).
struct explored_program_t {
  program_t program;
  std::string_view outcome_title = "outcomes";
  // Whether the outcome of a table that begins so is known for good, for the
  // exploration with states merged; nullptr: only at the end of the span.
  bool (*outcome_settled)(std::string_view table) = nullptr;
  // The same answers read as the tables are written; nullptr: none.
  std::unique_ptr<outcome_reader_t> (*outcome_reader)() = nullptr;
  time_span_t longest = time_span_t::from_nanoseconds(0);  // 0: no limit
  // The same with --fine-steps, whose runs take more steps; 0: no limit.
  time_span_t longest_fine_steps = time_span_t::from_nanoseconds(0);
};

struct command_t {
  std::string seconds;  // as given, for the report and the replay line
  explore_options_t options;
  std::string save_dir;     // --save-schedules: one file per fault listed
  std::string late;         // --late as given; empty: no late threads
  bool fine_steps = false;  // --fine-steps: the program's own atomicity (program_t)
  bool help = false;
  bool version = false;
};

// Nothing, with `error` set to a one-line reason, for bad arguments (the
// rules of tool/options.hpp). A SECONDS beyond `longest` (when not 0; with
// --fine-steps `longest_fine_steps`, when not 0) is refused, naming the limit.
[[nodiscard]] std::optional<command_t> parse_command(
    int argc, const char* const* argv, std::string& error,
    time_span_t longest = time_span_t::from_nanoseconds(0),
    time_span_t longest_fine_steps = time_span_t::from_nanoseconds(0));

// The one SECONDS operand of railroad-explore's command line, as a span;
// nothing, with `error` set to a one-line reason, for none, several or one
// that is not a number of seconds.
[[nodiscard]] std::optional<time_span_t> span_operand(const std::vector<std::string_view>& operands,
                                                      std::string& error);

inline constexpr char usage[] =
    "usage: railroad-explore [-j N] [--max-classes N] [--save-schedules DIR] [--late S] "
    "[--fine-steps] SECONDS\n";
[[nodiscard]] std::string help_text();

// The report on standard output: the same for the same program and SECONDS
// at every number of jobs. `late`: --late as given, or empty.
[[nodiscard]] std::string format_report(const explore_report_t& r, std::string_view seconds,
                                        std::string_view save_dir,
                                        std::string_view outcome_title = "outcomes",
                                        std::string_view late = {});

// The exit status: success all ran and nothing found; failure a fault;
// bounded the bound stopped a run that found nothing; internal_error the
// explorer itself failed (exit_status.hpp).
[[nodiscard]] int exit_status(const explore_report_t& r) noexcept;

// The file name of the `n`th fault of its kind listed ("deadlock-1.schedule").
[[nodiscard]] std::string schedule_file_name(const found_t& f, std::size_t n);

// railroad-explore --states (stateful_command.cpp): the exploration with
// states merged at every jump of the clock, its command line and its report.
[[nodiscard]] int run_stateful_command(int argc, const char* const* argv,
                                       const explored_program_t& program);
struct stateful_report_t;
[[nodiscard]] std::string format_stateful_report(const stateful_report_t& r,
                                                 std::string_view seconds, bool exact,
                                                 std::string_view save_dir,
                                                 std::string_view outcome_title = "outcomes");

// The whole tool: parses, explores, reports; returns the exit status.
[[nodiscard]] int run_command(int argc, const char* const* argv, const explored_program_t& program);

}  // namespace railroad::explore
