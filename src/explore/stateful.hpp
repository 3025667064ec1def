// explore_states(): every schedule of a program on the simulated platform,
// with the states at every jump of the clock merged.
//
// The clock jumps only when no thread can run, so at each jump the whole
// program is at rest, and what it does next depends on its memory alone
// (state.hpp). From each distinct state at a jump the explorer explores the
// next instant as a graph of its own: a point is a state where two threads
// or more can run, with its sleep set; a step of the graph resumes a
// point's image, runs one thread's step and every step after it while only
// one thread can run, and takes the state at the next such point, or at the
// next jump. Equal points merge, and so do equal states at a jump: the
// classes of the whole run are the paths through these graphs (sleep sets
// leave one path per class), counted exactly, and the distinct tables are
// counted by grouping the states by what was written so far
// (docs/explorer.md). Or each instant's classes run one by one from its
// state (dpor.hpp, within the instant): where the instants are small, the
// cheaper way (instants_t).
//
// Worker processes run the program, putting images back and taking them;
// the calling process keeps the graph of one jump at a time and hands the
// steps (or runs) out to the workers. The report is the same at every
// number of workers, given the same memory of the calling process (the
// workers start from it) and a program bound at load time (-Wl,-z,now: a
// symbol resolved lazily during a run is memory a state would keep). Call it
// while the calling process has one thread only; not under a sanitizer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "explore/explorer.hpp"

namespace railroad::explore {

// How the instants of a jump are explored: as graphs of merged states, as
// trees of runs, or by the cost of the jump before (a graph after a jump
// that took more than 256 steps or runs per state, the first jump too; a
// tree otherwise; always a tree with late threads). The counts are the same.
enum class instants_t : std::uint8_t { by_cost, graph, tree };

struct stateful_options_t {
  time_span_t length = time_span_t::from_nanoseconds(0);
  program_t program;
  // Whether the outcome of a table that begins so is known for good (later
  // lines cannot change it); nullptr: known at once.
  bool (*outcome_settled)(std::string_view table) = nullptr;
  // When set, used instead of outcome_settled and program.outcome while the
  // outcome of a group of tables is not settled: each group keeps a reader
  // that has read the beginning its tables share (docs/explorer.md).
  std::unique_ptr<outcome_reader_t> (*outcome_reader)() = nullptr;
  bool progress = false;
  unsigned jobs = 0;  // worker processes; 0: one per core this process may use
  std::size_t max_reported = 10;
  // Pairs of runs merged at a jump to follow on, both under the same choices,
  // to the end of the span, checking that they write and reach the same.
  std::uint64_t check_merges = 0;
  // Threads may run up to this late (explore_options_t::late); negative:
  // never. An instant then runs from one state at rest to the next, moves of
  // the clock while threads can run included.
  time_span_t late = time_span_t::from_nanoseconds(-1);
  instants_t instants = instants_t::by_cost;
  // Before an instant's graph, one run of each state's instant, to learn
  // what each thread touches there (the steps that touch nothing another
  // thread touches are taken alone). Without it more such choices prove
  // wrong and the instant is explored again; the counts are the same.
  bool learn_first = true;
};

// A decimal number of any size, as text.
struct stateful_outcome_t {
  std::string classes;
  std::string tables;
};

struct stateful_report_t {
  std::string classes;  // classes of whole runs, in decimal
  std::string tables;   // distinct tables written by the runs that reached the end
  std::map<std::string, stateful_outcome_t> outcomes;
  std::string span_over;             // classes that reach the end of the span
  std::map<int, std::string> ended;  // classes whose program ended itself, by exit status
  std::string ended_line;            // the last line such a run wrote (its reason)
  std::uint64_t instants = 0;        // instants explored (jumps of the clock, and the start)
  std::uint64_t max_states = 0;      // distinct states after an instant
  std::uint64_t median_states = 0;
  std::uint64_t last_states = 0;
  std::uint64_t runs = 0;  // runs of one instant from one state (its tree)
  std::uint64_t blocked = 0;
  // The steps taken in the instants' graphs, each from a point where two
  // threads or more can run to the next such point or the instant's end;
  // of them sleep-set blocked; the points.
  std::uint64_t steps = 0;
  std::uint64_t steps_blocked = 0;
  std::uint64_t points = 0;
  // Explorations of an instant's graph begun again: a step kept alone for
  // touching nothing another thread's step touched was proved wrong by a
  // later step (their steps are not counted above).
  std::uint64_t graphs_again = 0;
  std::uint64_t deadlocks = 0;  // (state, class of an instant) pairs that deadlock
  std::uint64_t violations = 0;
  // Groups of tables found not well formed by the program's table checker:
  // each group the tables that begin alike up to the first wrong line.
  std::uint64_t table_faults = 0;
  std::vector<found_t> found;
  std::uint64_t merges_checked = 0;
  std::string merge_error;  // a merge whose runs went apart: the state left something out
  std::string error;        // the explorer failed
  double seconds = 0;
};

[[nodiscard]] stateful_report_t explore_states(const stateful_options_t& options);

}  // namespace railroad::explore
