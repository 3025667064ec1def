// railroad-explore --states: the command line and the report of the
// exploration with states merged at every jump of the clock.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "concurrency/exit_status.hpp"
#include "explore/command.hpp"
#include "explore/stateful.hpp"
#include "sim/arguments.hpp"
#include "tool/messages.hpp"
#include "tool/options.hpp"
#include "tool/quote.hpp"

namespace railroad::explore {
namespace {

namespace exit_status = concurrency::exit_status;

constexpr std::string_view name = "railroad-explore";

// Printed after each refusal, and also the head of the text that help() builds, so an option added
// to specs has to be named here too.
constexpr char stateful_usage[] =
    "usage: railroad-explore --states [-j N] [--exact] [--check-merges N] [--save-schedules DIR] "
    "[--late S] [--instant-tree | --instant-graph] SECONDS\n";

// Everything the command line decides. parse() fills it, and run_stateful_command() adds only
// options.progress before handing options to explore_states().
struct stateful_command_t {
  // Kept as typed, not as the parsed span, so that the report and the replay lines repeat the
  // operand exactly as the user gave it.
  std::string seconds;
  std::string late;  // --late as given; empty: none
  stateful_options_t options;
  std::string save_dir;
  bool exact = false;
  bool help = false;
  bool version = false;
};

// The long names are the ones apply() compares, so the two must stay in step. --states is listed
// so that the parser accepts it, though apply() sets nothing for it: it falls through every branch
// and returns true.
constexpr tool::option_spec_t specs[] = {
    {"--states"},
    {"--exact"},
    {"--jobs", "-j", "a value"},
    {"--check-merges", {}, "a value"},
    {"--save-schedules", {}, "a value"},
    {"--late", {}, "a value"},
    {"--instant-tree"},
    {"--instant-graph"},
};

// Applies one option; false with `error` set if it is wrong.
bool apply(const tool::option_t& o, stateful_command_t& c, std::string& error) {
  // Here sim::parse_late receives the error string itself, unlike the number options below, which
  // compose their own message. The text is kept beside the parsed value because its being
  // non-empty is what later tells run_stateful_command() to rewrite the report's first line.
  if (o.name == "--late") {
    const auto late = sim::parse_late(o.value, error);
    if (!late) return false;
    c.options.late = *late;
    c.late = o.value;
    return true;
  }
  if (o.name == "--exact") {
    c.exact = true;
  } else if (o.name == "--instant-tree") {
    // This and --instant-graph write the same field, so if both are given the one applied last
    // stands. With neither, the field keeps by_cost.
    c.options.instants = instants_t::tree;
  } else if (o.name == "--instant-graph") {
    c.options.instants = instants_t::graph;
  } else if (o.name == "--jobs") {
    const auto n = sim::parse_seed(o.value);
    // 0 is refused because options.jobs uses it to mean one worker per core, which is what leaving
    // -j out already gives. The upper bound is checked before the cast below, so the narrowing to
    // unsigned cannot lose anything.
    if (!n || *n == 0 || *n > 1024) {
      error = "-j wants a number of jobs from 1 to 1024, not " + tool::argument(o.value);
      return false;
    }
    c.options.jobs = static_cast<unsigned>(*n);
  } else if (o.name == "--check-merges") {
    // 0 is accepted here, unlike for --jobs: it equals the default and asks for no pairs to be
    // followed.
    const auto n = sim::parse_seed(o.value);
    if (!n) {
      error = "--check-merges wants a number of merges, not " + tool::argument(o.value);
      return false;
    }
    c.options.check_merges = *n;
  } else if (o.name == "--save-schedules") {
    // An empty save_dir means "save nothing" to the rest of the code, so an empty value would
    // otherwise silently drop the request.
    if (o.value.empty()) {
      error = "--save-schedules wants a directory";
      return false;
    }
    c.save_dir = o.value;
  }
  return true;
}

// Turns the arguments into a filled command, or returns nullopt with `error` set for the caller to
// print. The program's own hooks are copied in here, so explore_states() needs nothing but the
// options.
std::optional<stateful_command_t> parse(int argc, const char* const* argv, std::string& error,
                                        const explored_program_t& program) {
  auto parsed = tool::parse_command_line(argc, argv, specs);
  if (auto* wrong = std::get_if<tool::usage_error_t>(&parsed)) {
    error = std::move(wrong->message);
    return std::nullopt;
  }
  const auto& line = std::get<tool::command_line_t>(parsed);
  stateful_command_t c;
  c.help = line.request == tool::request_t::help;
  c.version = line.request == tool::request_t::version;
  // Returns before the options and the operand are looked at, so --help works without SECONDS. The
  // rest of the command is then left at its defaults, and the caller must test help and version
  // first.
  if (c.help || c.version) return c;
  for (const tool::option_t& o : line.options) {
    if (!apply(o, c, error)) return std::nullopt;
  }
  // This check has to come before operands[0] is read below: a missing operand must end here as an
  // error.
  const auto length = span_operand(line.operands, error);
  if (!length) return std::nullopt;
  c.seconds = line.operands[0];
  c.options.length = *length;
  c.options.program = program.program;
  c.options.outcome_settled = program.outcome_settled;
  c.options.outcome_reader = program.outcome_reader;
  return c;
}

std::string help() {
  return std::string(stateful_usage) +
         "\n"
         "Runs every schedule of the railroad's first SECONDS simulated seconds (up to the\n"
         "whole day, 86403.1), merging the schedules that leave the system in the same state\n"
         "at a jump of the clock, and counts the classes of schedules and the distinct tables\n"
         "exactly.\n"
         "\n"
         "  SECONDS               simulated seconds from start-up; past 86403.1 the same\n"
         "  --exact               every count in full (default: digits and a short form)\n"
         "  --check-merges N      follows N pairs of merged runs on to the end of the span\n"
         "                        under the same choices; fails if they ever differ\n"
         "  --save-schedules DIR  writes the schedule of each fault listed into DIR\n"
         "  --late S              lets threads run up to S seconds late, as without --states\n"
         "  --instant-tree        runs each class of an instant from its state at rest, as\n"
         "                        the stateless mode does (default: where instants are small)\n"
         "  --instant-graph       merges the states inside every instant too (default: where\n"
         "                        instants are large); the counts are the same\n"
         "  -j N                  worker processes (default: every core); the report is\n"
         "                        the same at every -j\n"
         "  -h, --help            prints this help\n"
         "  --version             prints the version\n";
}

// A count: in full, or its digits and a short scientific form when long.
std::string number(const std::string& n, bool exact) {
  // Counts arrive as decimal text because they can outgrow any integer type, so the length of the
  // string is the number of digits.
  if (exact || n.size() <= 12) return n;
  // The digits are cut, not rounded: 1999999999999 has 13 digits and becomes "1.999e12 (13
  // digits)". The substr calls rely on the length test above.
  std::string s = n.substr(0, 1) + "." + n.substr(1, 3) + "e" + std::to_string(n.size() - 1);
  return s + " (" + std::to_string(n.size()) + " digits)";
}

// Text already w wide or wider still gets one space, so a long outcome name never runs into the
// count after it.
std::string pad(const std::string& s, std::size_t w) {
  return s + std::string(s.size() < w ? w - s.size() : 1, ' ');
}

// Each fault found, with its schedule (and the replay line, with save_dir).
std::string faults_listed(const stateful_report_t& r, std::string_view seconds,
                          std::string_view save_dir) {
  std::string o;
  // One counter runs over both kinds of fault. A deadlock followed by a violation are numbered 1
  // and 2, giving deadlock-1.schedule and violation-2.schedule. run_stateful_command() numbers the
  // files it writes in the same way, and the replay lines name the right files only while both
  // loops agree.
  std::size_t k = 0;
  for (const found_t& f : r.found) {
    const bool dl = f.end == run_end_t::deadlock;
    // Appended piece by piece: g++ 12's Release build takes "literal" + a
    // string here for an overlapping copy (-Wrestrict).
    const std::string_view kind = dl ? "deadlock" : "violation";
    const std::string listed = std::to_string(++k);
    o.append("\n").append(kind).append(" ").append(listed).append(": ").append(f.message);
    o.append("\n  schedule:");
    // std::to_string is needed because a choice is a uint8_t, which append would take as a
    // character and not as a number.
    for (const std::uint8_t t : f.schedule.choices) o.append(" ").append(std::to_string(t));
    o.append("\n");
    if (!save_dir.empty()) {
      o.append("  replay: railroad-sim --schedule ").append(save_dir).append("/").append(kind);
      o.append("-").append(listed).append(".schedule ").append(seconds).append("\n");
    }
  }
  return o;
}

}  // namespace

// Builds the whole report as text and prints nothing. It knows nothing of --late; the caller
// replaces the first line for that, so the first line must stay a single line ended by a newline,
// in the failed case too.
std::string format_stateful_report(const stateful_report_t& r, std::string_view seconds, bool exact,
                                   std::string_view save_dir, std::string_view outcome_title) {
  std::string o = "railroad-explore --states " + std::string(seconds) +
                  ": every schedule of the first " + std::string(seconds) +
                  " simulated seconds, states merged at every jump of the clock\n";
  // After a failure the counts mean nothing, so the report stops here, with no result line.
  if (!r.error.empty()) return o + "explorer failed: " + r.error + "\n";
  o += "classes:            " + number(r.classes, exact) + "\n";
  o += "distinct tables:    " + number(r.tables, exact) + "\n";
  o += std::string(outcome_title) + ":";
  if (r.outcomes.empty()) {
    o += " not reached\n";
  } else {
    o += "\n";
    for (const auto& [who, n] : r.outcomes) {
      o += "  " + pad(who, 18) + number(n.classes, exact) + " classes, " + number(n.tables, exact) +
           " tables\n";
    }
  }
  o += "runs end:\n";
  o += "  at the end of the span: " + number(r.span_over, exact) + " classes\n";
  for (const auto& [status, n] : r.ended) {
    o += "  the program ends, status " + std::to_string(status) + ": " + number(n, exact) +
         " classes" + (r.ended_line.empty() ? "" : ", with \"" + r.ended_line + "\"") + "\n";
  }
  o += "instants:           " + std::to_string(r.instants) + "\n";
  o += "distinct states after an instant: max " + std::to_string(r.max_states) + ", median " +
       std::to_string(r.median_states) + ", last " + std::to_string(r.last_states) + "\n";
  o += "runs of an instant: " + std::to_string(r.runs) + " (" + std::to_string(r.blocked) +
       " sleep-set blocked)\n";
  // Left out when no instant was explored as a graph, as with --instant-tree, where only the line
  // of runs above has something to say.
  if (r.steps != 0) {
    o += "steps of an instant's graph: " + std::to_string(r.steps) + " (" +
         std::to_string(r.steps_blocked) + " sleep-set blocked, from " + std::to_string(r.points) +
         " points" +
         (r.graphs_again != 0 ? "; " + std::to_string(r.graphs_again) + " explored again" : "") +
         ")\n";
  }
  // The error is tested as well as the count, so a merge that went apart is reported even if no
  // pair was counted as checked.
  if (r.merges_checked != 0 || !r.merge_error.empty()) {
    o += "merges checked:     " + std::to_string(r.merges_checked) +
         (r.merge_error.empty() ? ", each pair the same to the end\n"
                                : ", one went apart: " + r.merge_error + "\n");
  }
  o += "deadlocks:          " +
       (r.deadlocks == 0 ? std::string("none") : std::to_string(r.deadlocks)) + "\n";
  o += "invariant violations: " +
       (r.violations == 0 ? std::string("none") : std::to_string(r.violations)) + "\n";
  o += "tables not well formed: " +
       (r.table_faults == 0 ? std::string("none")
                            : std::to_string(r.table_faults) + " (groups that begin alike)") +
       "\n";
  o += faults_listed(r, seconds, save_dir);
  // The verdict rests on the counts, not on r.found. Runs whose program ended itself are listed
  // above but are no fault by themselves. The same condition sets the exit status in
  // run_stateful_command(); change both together, or the text and the status will disagree.
  const bool faults =
      r.deadlocks != 0 || r.violations != 0 || r.table_faults != 0 || !r.merge_error.empty();
  o += std::string("\nresult: ") + (faults ? "FAULTS FOUND" : "every class ran; nothing found") +
       "\n";
  return o;
}

// Parses, explores, saves the schedules, then prints the report, and returns the process's exit
// status. Failure stands both for an exploration that broke down and for one that found faults;
// the report tells them apart.
int run_stateful_command(int argc, const char* const* argv, const explored_program_t& program) {
  std::string error;
  auto c = parse(argc, argv, error, program);
  if (!c) return tool::refuse(name, error, stateful_usage);
  if (c->help) return tool::print(name, help());
  if (c->version) return tool::print(name, "railroad-explore (railroad) " RAILROAD_VERSION "\n");
  // Done before exploring, so that a directory that cannot be made is refused at once and not
  // after a long run. EEXIST is let through so that a later run can use the same DIR. mkdir makes
  // one level only: the parent has to exist.
  if (!c->save_dir.empty() && ::mkdir(c->save_dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return tool::refuse(name, "cannot make the directory " + tool::quoted(c->save_dir),
                        stateful_usage);
  }
  // The workers start from this process's memory, so text still waiting in stdout's buffer would
  // be copied into them and could come out more than once.
  std::fflush(stdout);
  // Progress is shown only when stderr is a terminal, which keeps it out of logs and pipes.
  c->options.progress = ::isatty(STDERR_FILENO) != 0;
  stateful_report_t r;
  try {
    r = explore_states(c->options);
  } catch (const std::exception& e) {
    // If explore_states() throws, nothing was assigned to r, so it still holds its defaults.
    // Setting the error makes the usual path below print the failure and return the failing
    // status.
    r.error = e.what();
  }
  // Counts from 1 in the order of r.found, exactly as faults_listed() does, so that each replay
  // line names the file written here.
  std::size_t k = 0;
  for (const found_t& f : r.found) {
    if (c->save_dir.empty()) break;
    const bool dl = f.end == run_end_t::deadlock;
    std::ofstream(c->save_dir + "/" + (dl ? "deadlock-" : "violation-") + std::to_string(++k) +
                  ".schedule")
        << sim::format_schedule(f.schedule, f.message);
  }
  std::string report =
      format_stateful_report(r, c->seconds, c->exact, c->save_dir, program.outcome_title);
  if (!c->late.empty()) {
    // The first line says how late threads may be.
    const std::size_t end = report.find('\n');
    // Everything up to the first newline is replaced, and substr(end) keeps that newline and all
    // that follows. A failed exploration's report has such a first line too, so the search finds
    // one either way.
    report = "railroad-explore --states --late " + c->late + " " + c->seconds +
             ": every schedule of the first " + c->seconds + " simulated seconds, threads up to " +
             c->late + " s late, states merged at rest" + report.substr(end);
  }
  // The report alone goes to stdout. The wall time differs from run to run, so it goes to stderr,
  // where it cannot spoil a comparison of two reports.
  std::fputs(report.c_str(), stdout);
  std::fprintf(stderr,
               "railroad-explore: %.1f s of wall time, %llu runs of an instant, %llu steps of an "
               "instant's graph\n",
               r.seconds, static_cast<unsigned long long>(r.runs),
               static_cast<unsigned long long>(r.steps));
  // Tested apart from the faults because a failed exploration may have all its counts at zero,
  // which would otherwise pass for success.
  if (!r.error.empty()) return exit_status::failure;
  const bool faults =
      r.deadlocks != 0 || r.violations != 0 || r.table_faults != 0 || !r.merge_error.empty();
  return faults ? exit_status::failure : exit_status::success;
}

}  // namespace railroad::explore
