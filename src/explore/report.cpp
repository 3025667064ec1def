/*
 * Turns a finished explore_report_t into the text shown to the user and into the process's exit
 * status. format_report and exit_status only read the report and test it in the same order
 * (explorer error, faults, incompleteness), so the result line and the status agree. The file
 * names of saved schedules come from the same kind names and numbers that the listing uses.
 */
#include "explore/command.hpp"

#include <sstream>

#include "concurrency/exit_status.hpp"

namespace railroad::explore {
namespace {

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Every end other than a deadlock is named a violation, as in the numbering of the listing below.
std::string kind_name(run_end_t end) {
  return end == run_end_t::deadlock ? "deadlock" : "violation";
}

// The choices, each after a space; a move of the clock as "c".
std::string choices_text(const sim::schedule_t& schedule) {
  std::string text;
  for (const std::uint8_t c : schedule.choices) {
    text += ' ';
    // The value of clock_move means a clock move only in a late schedule; elsewhere it prints as a
    // plain number.
    text += schedule.late && c == sim::clock_move ? std::string("c") : std::to_string(c);
  }
  return text;
}

}  // namespace

std::string schedule_file_name(const found_t& f, std::size_t n) {
  return kind_name(f.end) + "-" + std::to_string(n) + ".schedule";
}

std::string format_report(const explore_report_t& r, std::string_view seconds,
                          std::string_view save_dir, std::string_view outcome_title,
                          std::string_view late) {
  std::ostringstream o;
  if (late.empty()) {
    o << "railroad-explore " << seconds << ": every schedule of the first " << seconds
      << " simulated seconds\n";
  } else {
    o << "railroad-explore --late " << late << " " << seconds << ": every schedule of the first "
      << seconds << " simulated seconds, threads up to " << late << " s late\n";
  }
  o << "classes run:        " << r.classes;
  if (r.bounded) {
    o << " (incomplete: the first " << r.classes << " of the sequential order)";
  } else if (!r.complete) {
    o << " (incomplete)";
  }
  o << "\n";
  o << "distinct tables:    " << r.tables << "\n";
  o << outcome_title << ":";
  if (r.outcomes.empty()) {
    o << " not reached\n";
  } else {
    o << "\n";
    for (const auto& [who, n] : r.outcomes) {
      // Pads the outcome to 18 columns: a name of 5 characters gets 13 spaces, one of 18 or more
      // gets a single space.
      o << "  " << who << std::string(who.size() < 18 ? 18 - who.size() : 1, ' ')
        << plural(n, "class", "classes") << "\n";
    }
  }
  o << "deadlocks:          " << (r.deadlocks == 0 ? "none" : std::to_string(r.deadlocks)) << "\n";
  o << "invariant violations: " << (r.violations == 0 ? "none" : std::to_string(r.violations))
    << "\n";
  // Deadlocks and violations are numbered apart, each from 1, in the order of r.found.
  std::size_t number[2] = {0, 0};
  for (const found_t& f : r.found) {
    const bool dl = f.end == run_end_t::deadlock;
    const std::size_t n = ++number[dl ? 0 : 1];
    o << "\n" << kind_name(f.end) << " " << n << ": " << f.message << "\n";
    std::istringstream err(f.err);
    for (std::string line; std::getline(err, line);) o << "  | " << line << "\n";
    o << "  schedule (" << plural(f.schedule.choices.size(), "choice", "choices") << "):";
    o << choices_text(f.schedule);
    o << "\n";
    if (!save_dir.empty()) {
      // Spells out the name that schedule_file_name gives for the same fault and number: change
      // both together, or the replay command names no saved file.
      o << "  replay: railroad-sim --schedule " << save_dir << "/" << kind_name(f.end) << "-" << n
        << ".schedule " << seconds << "\n";
    }
  }
  // The totals count faults beyond those listed: 25 violations with 10 in r.found print this note.
  if (r.deadlocks + r.violations > r.found.size()) {
    o << "\n(the " << r.found.size() << " lowest schedules are listed)\n";
  }
  o << "\n";
  if (!r.error.empty()) {
    o << "result: the explorer failed: " << r.error << "\n";
  } else if (r.deadlocks + r.violations > 0) {
    o << "result: FAULTS FOUND\n";
  } else if (!r.complete) {
    o << "result: incomplete: the bound stopped the exploration; nothing found so far\n";
  } else {
    o << "result: every class ran; nothing found\n";
  }
  return o.str();
}

int exit_status(const explore_report_t& r) noexcept {
  namespace status = concurrency::exit_status;
  if (!r.error.empty()) return status::internal_error;
  // Faults outrank the bound: a bounded run that found one returns failure, not bounded.
  if (r.deadlocks + r.violations > 0) return status::failure;
  return r.complete ? status::success : status::bounded;
}

}  // namespace railroad::explore
