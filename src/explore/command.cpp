/*
 * Runs the tool from arguments to exit status. Parsing fills a command, the program given is put
 * into its options, the exploration turns these into a report, and the schedules, the report and
 * the timing are written from that. Bad arguments and an unusable directory are refused before
 * exploring starts, so a long exploration is not lost to them. The report goes to standard output,
 * everything about this one run to standard error.
 */
#include "explore/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "concurrency/exit_status.hpp"
#include "sim/schedule.hpp"
#include "tool/messages.hpp"
#include "tool/quote.hpp"

namespace railroad::explore {

namespace {

namespace status = concurrency::exit_status;
constexpr std::string_view name = "railroad-explore";

// Writes the schedule of each fault listed into --save-schedules' directory.
void save_schedules(const explore_report_t& report, const command_t& command) {
  if (command.save_dir.empty()) return;
  std::size_t number[2] = {0, 0};
  for (const found_t& f : report.found) {
    const bool dl = f.end == run_end_t::deadlock;
    // Deadlocks and other faults are numbered apart, each from 1: a deadlock, a violation and a
    // deadlock get 1, 1 and 2.
    const std::string path = command.save_dir + "/" + schedule_file_name(f, ++number[dl ? 0 : 1]);
    std::ofstream file(path);
    std::string comment = "railroad-explore ";
    if (!command.late.empty()) comment.append("--late ").append(command.late).append(" ");
    comment.append(command.seconds).append(": ").append(f.message);
    comment.append("\nreplay: railroad-sim --schedule ").append(path).append(" ");
    comment.append(command.seconds);
    file << sim::format_schedule(f.schedule, comment);
    // A file that failed to open is noticed here too; the remaining faults still get their turn.
    if (!file) tool::say(name, "cannot write " + tool::quoted(path));
  }
}

}  // namespace

int run_command(int argc, const char* const* argv, const explored_program_t& program) {
#if defined(RAILROAD_STATEFUL)
  // Looked for before parse_command, whose options do not include --states; the other command gets
  // the whole line to read itself.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--states") return run_stateful_command(argc, argv, program);
  }
#endif
  std::string error;
  auto command = parse_command(argc, argv, error, program.longest, program.longest_fine_steps);
  if (!command) return tool::refuse(name, error, usage);
  if (command->help) return tool::print(name, help_text());
  if (command->version)
    return tool::print(name, "railroad-explore (railroad) " RAILROAD_VERSION "\n");
  command->options.program = program.program;
  // Only ever turned on here: without the option the program keeps its own setting.
  if (command->fine_steps) command->options.program.fine_steps = true;
  if (!command->save_dir.empty()) {
    struct stat st {};
    // EEXIST also comes back when the path names a plain file, so the stat below decides whether
    // it is a directory.
    if (::mkdir(command->save_dir.c_str(), 0777) != 0 && errno != EEXIST) {
      return tool::refuse(name, "cannot make the directory " + tool::quoted(command->save_dir),
                          usage);
    }
    if (::stat(command->save_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return tool::refuse(name, tool::quoted(command->save_dir) + " is not a directory", usage);
    }
  }
  std::fflush(stdout);
  command->options.progress = ::isatty(STDERR_FILENO) != 0;
  explore_report_t report;
  try {
    report = explore(command->options);
  } catch (const std::exception& e) {
    // The explorer itself failed: nothing can be said about the program.
    tool::say(name, e.what());
    return status::internal_error;
  }
  save_schedules(report, *command);
  std::fputs(format_report(report, command->seconds, command->save_dir, program.outcome_title,
                           command->late)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  // Time and speed differ between runs, so they stay out of the report, which must be the same at
  // every number of jobs. The rate is given as 0 when no time was measured, to avoid dividing by
  // zero.
  std::fprintf(stderr,
               "railroad-explore: %.1f s on %u jobs, %.0f classes/s, %llu runs (%llu sleep-set "
               "blocked), longest run %llu steps\n",
               report.seconds, report.jobs,
               report.seconds > 0 ? static_cast<double>(report.classes) / report.seconds : 0.0,
               static_cast<unsigned long long>(report.runs),
               static_cast<unsigned long long>(report.blocked),
               static_cast<unsigned long long>(report.max_steps));
  if (report.tree.unplaceable != 0 && command->late.empty()) {
    // With every wake ordering the woken thread's step, none should be.
    std::fprintf(stderr,
                 "railroad-explore: %llu races had no runnable thread to reverse them from\n",
                 static_cast<unsigned long long>(report.tree.unplaceable));
  }
  return exit_status(report);
}

}  // namespace railroad::explore
