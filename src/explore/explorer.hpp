// explore(): runs every schedule of a program on the simulated platform, one
// run per class of equivalent schedules (dpor.hpp), on several processes.
//
// The calling process is the coordinator: it keeps the exploration tree and
// forks one worker process per job (sim::child_process_t), each with shared
// memory for a few runs, so that its next jobs wait at hand. A worker makes
// the simulated platform and an observer that follows a job's choices and its
// sleep set, takes a snapshot of its own memory (snapshot.hpp), and then for
// each job puts the memory back, points the observer at the job and runs the
// program: no process is made per run. Where no snapshot can be had (under a
// sanitizer) it forks a fresh process for every run instead. A run writes its
// steps straight into the memory it shares with the coordinator, nothing
// allocated per step, and checks the program's invariants after every step.
//
// A run that dies (a signal: the program crashed or aborted), hangs (still
// going after watchdog_seconds of real time) or overruns its room for steps
// is a fault like an invariant that fails: it is reported with the schedule
// of its class, and the exploration goes on. The step it died in counts as
// touching everything, so every order of it with the steps before it is
// explored. A worker that dies with its run is replaced; the jobs it had not
// begun go to its successor. Faults are run again, for their listing, each in
// a fresh process whose standard error is kept.
//
// Call explore() while the calling process has one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/time.hpp"
#include "explore/dpor.hpp"
#include "sim/schedule.hpp"

namespace railroad::explore {

using concurrency::time_span_t;

// The end check of a table read piece by piece, for an explorer that never
// holds a whole table (explore_states): it reads the table as it is written
// and can be copied at any point, so that every table that begins alike
// shares the reading of its beginning. Its key stands for everything that
// decides its verdicts on what follows: two checkers with equal keys accept
// and refuse the same continuations (their reasons may differ, in line
// numbers for instance).
class table_checker_t {
 public:
  table_checker_t() = default;
  table_checker_t(const table_checker_t&) = delete;
  table_checker_t& operator=(const table_checker_t&) = delete;
  virtual ~table_checker_t() = default;

  [[nodiscard]] virtual std::unique_ptr<table_checker_t> copy() const = 0;
  // Reads the next whole lines (each with its line feed). False once the
  // table is wrong whatever follows; the checker then reads nothing more.
  [[nodiscard]] virtual bool take(std::string_view lines) = 0;
  // At the end of the table: whether all that was read is a right table.
  [[nodiscard]] virtual bool finish() = 0;
  // Why the table is wrong, once take or finish said so.
  [[nodiscard]] virtual const std::string& why() const noexcept = 0;
  [[nodiscard]] virtual std::string key() const = 0;
};

// Whether the outcome of a table is settled, and what it is, read as the
// table is written (explore_states), for an explorer that would otherwise
// ask about the whole table again as each piece comes: having read a text
// in any pieces (a line cut short waits for its end), settled() is what the
// program's outcome_settled says of that text, and outcome() what
// program_t::outcome writes for it. Copied at any point, to read on apart.
class outcome_reader_t {
 public:
  outcome_reader_t() = default;
  outcome_reader_t(const outcome_reader_t&) = delete;
  outcome_reader_t& operator=(const outcome_reader_t&) = delete;
  virtual ~outcome_reader_t() = default;

  [[nodiscard]] virtual std::unique_ptr<outcome_reader_t> copy() const = 0;
  virtual void take(std::string_view text) = 0;
  [[nodiscard]] virtual bool settled() const = 0;
  virtual void outcome(char* out, std::size_t size) const noexcept = 0;
  // What decides what this reader says of whatever follows: two readers
  // with equal keys, given the same text, give the same settled() and
  // outcome(), however different the texts they have read.
  [[nodiscard]] virtual std::string key() const = 0;
};

// The program under exploration. Every hook runs in the child of a run.
struct program_t {
  // Starts the program on the main thread; nullptr: the system's start-up.
  void (*body)() = nullptr;
  // After every step, by the thread that holds the scheduler: nullptr when
  // every invariant holds, else a one-line reason.
  const char* (*check_step)() noexcept = nullptr;
  // The same check, given the step that just ended: used instead of
  // check_step when set, so that it may leave out what that step cannot have
  // changed (state of an object the step's footprint does not name). Called
  // after every step that ends with no monitor lock held, in order, until it
  // gives a reason, from the job's check_from on (dpor.hpp): the steps before
  // it repeat those of a run that checked them, and they held there. So a
  // check that begins at a step after which every invariant holds must give
  // from there the verdicts it would give had it seen every step before.
  const char* (*check_after)(const sim::step_record_t& step) noexcept = nullptr;
  // At the end of a run that reached its end, with the table it wrote.
  const char* (*check_end)(std::string_view table) noexcept = nullptr;
  // The same check read piece by piece (a checker that has read nothing),
  // in the explorer's own process: what explore_states checks the tables
  // with, since it never holds them whole. nullptr: no end check there.
  std::unique_ptr<table_checker_t> (*table_checker)() = nullptr;
  // An outcome worth listing, from the table, written to `out` (NUL ended);
  // nullptr: none.
  void (*outcome)(std::string_view table, char* out, std::size_t size) noexcept = nullptr;
  // The end check and the outcome in one reading of the table: used instead
  // of check_end and outcome, at the end of a run that reached its end, when
  // set. Writes the outcome as outcome does; returns check_end's answer
  // (nullptr when `check` is false: an invariant failed before, and only
  // the outcome is wanted).
  const char* (*end_of_run)(std::string_view table, bool check, char* out,
                            std::size_t size) noexcept = nullptr;
  // Explored with steps as fine as its own atomicity (sim_options_t).
  bool fine_steps = false;
  // Told, in the process of every run before the program starts, how late
  // its threads may run (explore_options_t::late; negative: never), for
  // check_end and outcome; nullptr: they need not know.
  void (*lateness)(time_span_t late) noexcept = nullptr;
};

struct explore_options_t {
  time_span_t length = time_span_t::from_nanoseconds(0);
  program_t program;
  unsigned jobs = 0;  // worker processes; 0: one per core this process may use
  // Runs only the first this many classes of the sequential order, one at a
  // time, so that they are the same at every number of jobs; 0: no bound.
  std::uint64_t max_classes = 0;
  bool progress = false;          // a progress line on standard error
  std::size_t max_reported = 10;  // faults listed with their schedules, per kind
  // Threads may run late by up to this span (sim_options_t::late): moving
  // the clock on is then one more choice, a step of its own (clock_move)
  // that touches everything, and every step reads the clock. Negative: the
  // clock moves only when no thread can run.
  time_span_t late = time_span_t::from_nanoseconds(-1);
  // A run still going after this many seconds of real time counts as hung:
  // it is reported as a fault and the exploration goes on. 0: no limit.
  unsigned watchdog_seconds = 60;
};

// A fault found, in the lowest schedule of its class.
struct found_t {
  run_end_t end = run_end_t::violation;
  std::string message;                // the first invariant that failed, or how the run ended
  std::string err;                    // what the run wrote on standard error
  sim::schedule_t schedule;           // choices, for railroad-sim --schedule
  std::vector<std::uint8_t> threads;  // the thread of every step
};

struct explore_report_t {
  std::uint64_t classes = 0;  // runs that were a class of their own
  std::uint64_t runs = 0;     // every run, sleep-set blocked ones included
  std::uint64_t blocked = 0;
  std::uint64_t tables = 0;  // distinct tables written by the classes
  std::uint64_t deadlocks = 0;
  std::uint64_t violations = 0;
  std::map<std::string, std::uint64_t> outcomes;  // outcome: classes
  std::vector<found_t> found;   // deadlocks first, then violations, each by schedule
  bool complete = false;        // every class ran
  bool bounded = false;         // max_classes stopped it before every class ran
  std::string error;            // a run that did not follow its job: the explorer failed
  std::uint64_t max_steps = 0;  // the longest run
  unsigned jobs = 0;
  double seconds = 0;
  tree_t::counts_t tree;
};

[[nodiscard]] explore_report_t explore(const explore_options_t& options);

// The processors this process may run on.
[[nodiscard]] unsigned usable_cores() noexcept;

// The choices of a run at its points where two or more threads could run,
// with the last ones that take the lowest runnable thread left off.
[[nodiscard]] sim::schedule_t schedule_of(const step_t* steps, std::size_t n);

}  // namespace railroad::explore
