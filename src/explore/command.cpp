#include "explore/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "railroad.hpp"
#include "sim/arguments.hpp"
#include "sim/invariants.hpp"

namespace railroad::explore {
namespace {

std::optional<std::uint64_t> parse_count(std::string_view text) {
  const auto n = sim::parse_seed(text);  // an unsigned decimal integer
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// The numbers in the brackets of a status line, or nothing if `line` is not
// the status line of a call at `station`.
std::optional<std::set<int>> aboard_at(std::string_view line, std::string_view station) {
  // "     10 PADOVA    [ 1 2 6 ]    |": stamp, space, name, then the load.
  if (line.size() < 16 || line.substr(8, station.size()) != station) return std::nullopt;
  const std::size_t open = line.find('[');
  const std::size_t close = line.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::set<int> numbers;
  int value = -1;
  for (std::size_t i = open + 1; i <= close; ++i) {
    const char c = line[i];
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
    } else if (value >= 0) {
      numbers.insert(value);
      value = -1;
    }
  }
  return numbers;
}

bool is_status_line(std::string_view line) {
  return line.size() > 18 && line.find('[') != std::string_view::npos &&
         line.find('[') < line.find('|');
}

void outcome_of_system(std::string_view table, char* out, std::size_t size) noexcept {
  std::string text;
  try {
    text = padova_boarders(table);
  } catch (...) {
    text.clear();
  }
  std::size_t i = 0;
  for (; i < text.size() && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

const char* system_step_check() noexcept { return sim::check_system_invariants(); }

const char* system_end_check(std::string_view table) noexcept {
  // Once per run, at its end: the message of a bad table may allocate.
  static std::string why;
  try {
    return sim::check_table(table, why) ? nullptr : why.c_str();
  } catch (...) {
    return "the table could not be checked";
  }
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string kind_name(run_end_t end) {
  return end == run_end_t::deadlock ? "deadlock" : "violation";
}

}  // namespace

namespace {

// The value of option `name` in argv[i] ("--name=V", "-jV") or the next
// argument; nothing if argv[i] is not that option.
std::optional<std::string_view> option_value(std::string_view name, int argc,
                                             const char* const* argv, int& i, std::string& error) {
  const std::string_view a = argv[i];
  if (a == name) {
    if (i + 1 >= argc) {
      error = std::string(name) + " needs a value";
      return std::string_view();
    }
    return std::string_view(argv[++i]);
  }
  const std::string with_equals = std::string(name) + "=";
  if (name.size() > 2 && a.substr(0, with_equals.size()) == with_equals) {
    return a.substr(with_equals.size());
  }
  if (name.size() == 2 && a.size() > 2 && a.substr(0, 2) == name) return a.substr(2);
  return std::nullopt;
}

// Applies one option with a value; false with `error` set if it is wrong.
bool apply(std::string_view name, std::string_view v, command_t& c, std::string& error) {
  if (name == "-j") {
    const auto n = parse_count(v);
    if (!n || *n > 1024) {
      error = "-j wants a number of jobs from 1 to 1024, not \"" + std::string(v) + "\"";
      return false;
    }
    c.options.jobs = static_cast<unsigned>(*n);
  } else if (name == "--max-classes") {
    const auto n = parse_count(v);
    if (!n) {
      error = "--max-classes wants a positive number, not \"" + std::string(v) + "\"";
      return false;
    }
    c.options.max_classes = *n;
  } else {
    if (v.empty()) {
      error = "--save-schedules wants a directory";
      return false;
    }
    c.save_dir = v;
  }
  return true;
}

enum class option_t : std::uint8_t { none, taken, wrong };

// An option with a value at argv[i], if it is one.
option_t take_option(int argc, const char* const* argv, int& i, command_t& c, std::string& error) {
  for (const auto& [name, as] : {std::pair{"-j", "-j"}, std::pair{"--jobs", "-j"},
                                 std::pair{"--max-classes", "--max-classes"},
                                 std::pair{"--save-schedules", "--save-schedules"}}) {
    const auto v = option_value(name, argc, argv, i, error);
    if (!v) continue;
    if (!error.empty() || !apply(as, *v, c, error)) return option_t::wrong;
    return option_t::taken;
  }
  return option_t::none;
}

}  // namespace

std::optional<command_t> parse_command(int argc, const char* const* argv, std::string& error) {
  command_t c;
  std::vector<std::string_view> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      c.help = true;
      continue;
    }
    if (a == "--version") {
      c.version = true;
      continue;
    }
    const option_t taken = take_option(argc, argv, i, c, error);
    if (taken == option_t::wrong) return std::nullopt;
    if (taken == option_t::taken) continue;
    if (a.size() > 1 && a[0] == '-') {
      error = "unknown option \"" + std::string(a) + "\"";
      return std::nullopt;
    }
    operands.push_back(a);
  }
  if (c.help || c.version) return c;
  if (operands.size() != 1) {
    error = operands.empty() ? "SECONDS is missing" : "one SECONDS only";
    return std::nullopt;
  }
  const auto length = sim::parse_seconds(operands[0]);
  if (!length) {
    error = "SECONDS must be a decimal number of seconds, not \"" + std::string(operands[0]) + "\"";
    return std::nullopt;
  }
  c.seconds = operands[0];
  c.options.length = *length;
  c.options.program = system_program();
  return c;
}

std::string help_text() {
  return std::string(usage) +
         "\n"
         "Runs every schedule of the railroad's first SECONDS simulated seconds, one run for\n"
         "each class of schedules that differ only in the order of independent steps, checks\n"
         "the system's invariants after every step, and reports what the runs found.\n"
         "\n"
         "  SECONDS               simulated seconds from start-up, fractions allowed (16.5)\n"
         "  -j N, --jobs N        runs N schedules at a time (default: every core)\n"
         "  --max-classes N       stops after N classes; the report then says it is incomplete\n"
         "  --save-schedules DIR  writes the schedule of each fault listed into DIR, for\n"
         "                        railroad-sim --schedule FILE SECONDS\n"
         "  --states              merges the states at every jump of the clock, up to the\n"
         "                        whole day (railroad-explore --states --help)\n"
         "  -h, --help            prints this help\n"
         "  --version             prints the version\n"
         "\n"
         "Exit status: 0 every class ran and nothing was found; 1 a deadlock or an invariant\n"
         "violation was found; 2 bad arguments; 3 --max-classes stopped an exploration that\n"
         "found nothing.\n";
}

program_t system_program() noexcept {
  program_t p;
  p.check_step = system_step_check;
  p.check_end = system_end_check;
  p.outcome = outcome_of_system;
  return p;
}

bool padova_settled(std::string_view table) {
  bool at_padova = false;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (!at_padova) {
      at_padova = aboard_at(line, "PADOVA ").has_value();
    } else if (is_status_line(line)) {
      return true;
    }
  }
  return false;
}

std::string padova_boarders(std::string_view table) {
  std::optional<std::set<int>> at_padova;
  std::optional<std::set<int>> next;
  while (!table.empty() && !next) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (!at_padova) {
      at_padova = aboard_at(line, "PADOVA ");
    } else if (is_status_line(line)) {
      next = aboard_at(line, line.substr(8, 7));
    }
  }
  if (!at_padova) return "";
  std::set<int> after;
  if (next) {
    after = *next;
  } else {
    // The run ends before the next call: those aboard now.
    for (int id = 1; id <= population; ++id) {
      if (en_route[traveler_id_t{id}]) after.insert(id);
    }
  }
  std::string text;
  for (const int id : after) {
    if (at_padova->count(id) != 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(id);
  }
  return text.empty() ? "nobody" : text;
}

std::string format_report(const explore_report_t& r, std::string_view seconds,
                          std::string_view save_dir) {
  std::ostringstream o;
  o << "railroad-explore " << seconds << ": every schedule of the first " << seconds
    << " simulated seconds\n";
  o << "classes run:        " << r.classes << (r.complete ? "" : " (incomplete)") << "\n";
  o << "distinct tables:    " << r.tables << "\n";
  o << "first call at PADOVA, travelers who board:";
  if (r.outcomes.empty()) {
    o << " not reached\n";
  } else {
    o << "\n";
    for (const auto& [who, n] : r.outcomes) {
      o << "  " << who << std::string(who.size() < 18 ? 18 - who.size() : 1, ' ')
        << plural(n, "class", "classes") << "\n";
    }
  }
  o << "deadlocks:          " << (r.deadlocks == 0 ? "none" : std::to_string(r.deadlocks)) << "\n";
  o << "invariant violations: " << (r.violations == 0 ? "none" : std::to_string(r.violations))
    << "\n";
  std::size_t number[2] = {0, 0};
  for (const found_t& f : r.found) {
    const bool dl = f.end == run_end_t::deadlock;
    const std::size_t n = ++number[dl ? 0 : 1];
    o << "\n" << kind_name(f.end) << " " << n << ": " << f.message << "\n";
    std::istringstream err(f.err);
    for (std::string line; std::getline(err, line);) o << "  | " << line << "\n";
    o << "  schedule (" << plural(f.schedule.choices.size(), "choice", "choices") << "):";
    for (const std::uint8_t c : f.schedule.choices) o << " " << static_cast<int>(c);
    o << "\n";
    if (!save_dir.empty()) {
      o << "  replay: railroad-sim --schedule " << save_dir << "/" << kind_name(f.end) << "-" << n
        << ".schedule " << seconds << "\n";
    }
  }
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
  if (!r.error.empty() || r.deadlocks + r.violations > 0) return 1;
  return r.complete ? 0 : 3;
}

int run_command(int argc, const char* const* argv) {
#if defined(RAILROAD_STATEFUL)
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--states") return run_stateful_command(argc, argv);
  }
#endif
  std::string error;
  auto command = parse_command(argc, argv, error);
  if (!command) {
    std::fprintf(stderr, "railroad-explore: %s\n%s", error.c_str(), usage);
    return 2;
  }
  if (command->help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (command->version) {
    std::printf("railroad-explore (railroad) %s\n", RAILROAD_VERSION);
    return 0;
  }
  if (!command->save_dir.empty()) {
    struct stat st {};
    if (::mkdir(command->save_dir.c_str(), 0777) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "railroad-explore: cannot make the directory %s\n%s",
                   command->save_dir.c_str(), usage);
      return 2;
    }
    if (::stat(command->save_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "railroad-explore: %s is not a directory\n%s", command->save_dir.c_str(),
                   usage);
      return 2;
    }
  }
  std::fflush(stdout);
  command->options.progress = ::isatty(STDERR_FILENO) != 0;
  explore_report_t report;
  try {
    report = explore(command->options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "railroad-explore: %s\n", e.what());
    return 1;
  }
  std::size_t number[2] = {0, 0};
  for (const found_t& f : report.found) {
    if (command->save_dir.empty()) break;
    const bool dl = f.end == run_end_t::deadlock;
    const std::string path = command->save_dir + "/" + kind_name(f.end) + "-" +
                             std::to_string(++number[dl ? 0 : 1]) + ".schedule";
    std::ofstream file(path);
    file << sim::format_schedule(f.schedule, "railroad-explore " + command->seconds + ": " +
                                                 f.message + "\nreplay: railroad-sim --schedule " +
                                                 path + " " + command->seconds);
    if (!file) std::fprintf(stderr, "railroad-explore: cannot write %s\n", path.c_str());
  }
  std::fputs(format_report(report, command->seconds, command->save_dir).c_str(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr,
               "railroad-explore: %.1f s on %u jobs, %.0f classes/s, %llu runs (%llu sleep-set "
               "blocked), longest run %llu steps\n",
               report.seconds, report.jobs,
               report.seconds > 0 ? static_cast<double>(report.classes) / report.seconds : 0.0,
               static_cast<unsigned long long>(report.runs),
               static_cast<unsigned long long>(report.blocked),
               static_cast<unsigned long long>(report.max_steps));
  if (report.tree.unplaceable != 0) {
    // With every wake ordering the woken thread's step, none should be.
    std::fprintf(stderr,
                 "railroad-explore: %llu races had no runnable thread to reverse them from\n",
                 static_cast<unsigned long long>(report.tree.unplaceable));
  }
  return exit_status(report);
}

}  // namespace railroad::explore
