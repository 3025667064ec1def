// The reduction behind railroad-explore: dynamic partial-order reduction
// (source sets with sleep sets) over runs of a program whose threads take
// steps with recorded footprints.
//
// Two runs are equivalent when one can be turned into the other by swapping
// adjacent independent steps of different threads; the explorer runs one
// member of each class of complete runs, and no class twice. A step happens
// before a later one when they belong to the same thread, when they are
// dependent (their footprints conflict), when the earlier made the later's
// thread runnable, or when a jump of the clock lies between them (no step of
// one instant can move to another). A race is a pair of dependent steps of
// different threads, in the same instant, ordered by nothing but themselves,
// where the earlier did not make the later's thread runnable: reversing it
// gives another class, so the explorer schedules a run that starts, at the
// point before the earlier step, with a thread that leads towards the later
// step (a source set). A run stops early (is sleep-set blocked) when every
// thread that can run has its step covered by a run already dispatched.
//
// Locks (steps as fine as the program's atomicity): a thread whose step
// begins by taking a lock (step_t::takes_lock) cannot run while another
// holds it, and the step that releases it wakes the thread. That wake, and
// the release itself (a read of the lock), order the step after the release,
// but its race is with the step that took the lock before: for such a step
// the releases of its lock (steps that read the lock without writing it) and
// what comes before them race with nothing, and the wake and the releases
// join its past only once its races are found.
//
// The exploration tree lives in one process (the coordinator), which hands
// out jobs (a prefix of choices and a sleep set) and takes back the steps of
// each run. Runs themselves follow a job with a follower_t and never
// allocate; they may run anywhere (forked processes, an in-memory model).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "explore/vector_clock.hpp"
#include "sim/schedule.hpp"

namespace railroad::explore {

using sim::footprint_t;

using thread_set_t = std::uint16_t;
static_assert(max_threads <= 16, "a thread_set_t has a bit per thread");

[[nodiscard]] constexpr thread_set_t bit(std::size_t thread) noexcept {
  return static_cast<thread_set_t>(1U << thread);
}

// The footprint of the step that ended a run's process (the program ended
// itself, or the run died inside the step): what it touched is unknown, so
// it counts as touching everything. It conflicts with every step of another
// thread, even one that touches nothing: a step that ran before the end is
// in the run, one that did not is not, so the two orders are two classes.
inline constexpr footprint_t ending_footprint{~std::uint64_t{0}, ~std::uint64_t{0}};

[[nodiscard]] constexpr bool ends_the_run(const footprint_t& f) noexcept {
  return f.reads == ending_footprint.reads && f.writes == ending_footprint.writes;
}

// Whether steps of two different threads with these footprints are
// dependent: they conflict, or one of them ended the run.
[[nodiscard]] constexpr bool conflict(const footprint_t& a, const footprint_t& b) noexcept {
  return a.depends_on(b) || ends_the_run(a) || ends_the_run(b);
}

// One step of a run as the explorer keeps it.
struct step_t {
  footprint_t touched;
  thread_set_t enabled = 0;  // threads that could run at the point before the step
  thread_set_t woke = 0;     // threads the step made runnable (not its own)
  std::uint8_t thread = 0;
  std::uint8_t jumped = 0;  // 1: the clock jumped just before this point
  // Set by the run after the step, for job_t::check_from: 1 where it
  // checked the program's invariants after the step and they held.
  std::uint8_t checked = 0;
  // The object (a monitor's bit) whose lock the step begins by taking, or
  // no_lock (sim::step_record_t::takes_lock).
  std::uint8_t takes_lock = no_lock;
  static constexpr std::uint8_t no_lock = 0xff;
};
static_assert(sizeof(step_t) == 24);

// A thread whose step at a point is covered by another run, with that step's
// footprint: it stays asleep until a dependent step runs.
struct sleeper_t {
  footprint_t next;
  std::uint8_t thread = 0;
};

// What a run is asked to do: follow `prefix` (one thread per step), the last
// of which is the new branch taken at the branch point; `sleep` is the sleep
// set at the branch point. An empty prefix: the first run.
//
//
// A run repeats its prefix step for step, so the invariants after its steps
// there were checked by the run that first took them. `check_from` is the
// last step of the prefix before the branch after which that run checked
// them and they held (step_t::checked; 0: none): a run may leave out its
// checks before it and start them afresh there (program_t::check_after).
struct job_t {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> prefix;
  std::vector<sleeper_t> sleep;
  std::uint32_t check_from = 0;
};

// How a run ended.
enum class run_end_t : std::uint8_t {
  complete,   // reached its end: a class
  blocked,    // sleep-set blocked: covered by another run, not a class
  deadlock,   // no thread could run, none asleep, one waiting: a class
  violation,  // an invariant failed or the program failed: a class
  diverged,   // the prefix asked for a thread that could not run (a bug)
};

// The choices of one run, kept in memory the run owns: follows the prefix,
// then takes the lowest runnable thread not asleep, and keeps the sleep set
// up to date. Nothing is allocated.
class follower_t {
 public:
  // `steps` has room for `capacity` steps.
  follower_t(const std::uint8_t* prefix, std::size_t prefix_size, const sleeper_t* sleep,
             std::size_t sleep_size, step_t* steps, std::size_t capacity) noexcept;

  // The thread to run at the next point, or none: sleep-set blocked (no
  // thread left), diverged, or out of room (see status()).
  static constexpr int none = -1;
  [[nodiscard]] int choose(thread_set_t enabled) noexcept;
  // The chosen step has run: what it touched, the threads it made runnable
  // (a bit per thread, as step_record_t::woke has) and the lock it began by
  // taking, if any.
  void step_done(const footprint_t& touched, std::uint32_t woke,
                 std::uint8_t takes_lock = step_t::no_lock) noexcept;
  void clock_jumped() noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool diverged() const noexcept { return diverged_; }
  [[nodiscard]] bool full() const noexcept { return full_; }

 private:
  const std::uint8_t* prefix_;
  std::size_t prefix_size_;
  sleeper_t sleep_[max_threads] = {};
  std::size_t sleep_size_ = 0;
  step_t* steps_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool jumped_ = false;
  bool diverged_ = false;
  bool full_ = false;
};

// The thread order of `steps`' class in lexicographic normal form.
[[nodiscard]] std::vector<std::uint8_t> normal_form(const step_t* steps, std::size_t n);

// A race found in a run: its earlier step `at`, and the threads that can
// lead a run reversing it from the point before that step. A run whose last
// step ended the run has a race there with every other thread that could
// run at that point: that thread's next step, which never ran, conflicts
// with the end.
struct race_t {
  std::uint32_t at = 0;
  thread_set_t initials = 0;
};

// Room for find_races to work in, `capacity` entries each.
struct race_scratch_t {
  vector_clock_t* clocks = nullptr;
  vector_clock_t::count_t* local = nullptr;
  std::uint32_t* later = nullptr;
  std::size_t capacity = 0;
};

// Scratch for find_races of runs up to `steps` steps long, mapped once on
// its own, so that a worker's snapshot and images leave it out (memory()).
class race_room_t {
 public:
  // Throws std::runtime_error without memory.
  explicit race_room_t(std::size_t steps);
  ~race_room_t();
  race_room_t(const race_room_t&) = delete;
  race_room_t& operator=(const race_room_t&) = delete;

  [[nodiscard]] race_scratch_t scratch() const noexcept { return scratch_; }
  [[nodiscard]] const void* memory() const noexcept { return memory_; }
  [[nodiscard]] std::size_t memory_size() const noexcept { return bytes_; }

 private:
  void* memory_ = nullptr;
  std::size_t bytes_ = 0;
  race_scratch_t scratch_;
};

// Where the analysis of a run with branch point `from` starts: the first
// step of from's instant. find_races needs scratch for the steps from there
// to the end.
[[nodiscard]] std::size_t race_stretch(const step_t* steps, std::size_t from) noexcept;

// The races of a run whose later step is at or after `from` (the branch
// point of its job), in the order the tree applies them; false if the
// scratch or `out` has no room (count then says nothing). Allocates nothing,
// so that a worker can find them next to the run and spare the coordinator.
[[nodiscard]] bool find_races(const step_t* steps, std::size_t n, std::size_t from,
                              const race_scratch_t& scratch, race_t* out, std::size_t capacity,
                              std::size_t& count) noexcept;

// With late threads, what reversing a race across a move of the clock (a
// step of thread sim::clock_move) needs: for each step of a thread, the
// latest time the clock may reach while that thread waits to take it (when
// it became ready, plus the lateness); for each move, the time it moves to.
// Reversing a race of step i before step k puts k, and every move of the
// clock that k waits for, before i; a move to a later time than i's limit
// cannot come before i (the clock only moves to the earliest deadline, and
// fewer steps leave no earlier one), so that race reverses to nothing and is
// left out. The same as find_races, with `limits_ns` one per step.
[[nodiscard]] bool find_races(const step_t* steps, std::size_t n, std::size_t from,
                              const race_scratch_t& scratch, race_t* out, std::size_t capacity,
                              std::size_t& count, const std::int64_t* limits_ns) noexcept;

// The exploration tree.
class tree_t {
 public:
  tree_t();
  ~tree_t();
  tree_t(const tree_t&) = delete;
  tree_t& operator=(const tree_t&) = delete;

  // The next job ready to run, if any (false: none ready now; more may come
  // as runs in flight return). The first call gives the first run.
  [[nodiscard]] bool next_job(job_t& job);
  // Takes back the steps of job `id`; `end` says how it ended.
  void complete(std::uint64_t id, const step_t* steps, std::size_t n, run_end_t end);
  // The same with the run's races found already (find_races, from the
  // job's branch point: the last step of its prefix, or 0 for the first).
  void complete(std::uint64_t id, const step_t* steps, std::size_t n, run_end_t end,
                const race_t* races, std::size_t n_races);

  // No job pending and none in flight.
  [[nodiscard]] bool finished() const noexcept;
  // A rough share of the tree explored, for a progress line: every point
  // shares its weight among its branches: those it has or, if more, those
  // its first run suggests (threads whose next step conflicts with the one
  // taken there) or the finished points of its depth had on average.
  [[nodiscard]] double done_fraction() const noexcept;

  struct counts_t {
    std::uint64_t runs = 0;         // runs taken back
    std::uint64_t blocked = 0;      // of them, sleep-set blocked
    std::uint64_t races = 0;        // races found
    std::uint64_t nodes = 0;        // nodes alive now
    std::uint64_t unplaceable = 0;  // races whose reversal had no runnable first step
  };
  [[nodiscard]] const counts_t& counts() const noexcept { return counts_; }

 private:
  struct node_t;
  struct flight_t {
    std::uint64_t id;
    node_t* node;
    std::uint8_t thread;
    thread_set_t sleep;  // the sleep set the job was given
  };

  node_t* new_node(node_t* parent, std::uint8_t via, std::size_t depth);
  void free_node(node_t* n);
  void push_pending(node_t* n);
  [[nodiscard]] static std::uint8_t guess_branches(const step_t* steps, std::size_t n,
                                                   std::size_t k, thread_set_t asleep) noexcept;
  void add_nodes(const step_t* steps, std::size_t n, std::size_t d, thread_set_t asleep);
  void analyse(const step_t* steps, std::size_t n, std::size_t from);
  void apply_races(const race_t* races, std::size_t count);
  void add_backtrack(node_t* at, thread_set_t initials);
  void prune(node_t* n);

  std::vector<node_t*> path_;  // the nodes of the run being taken back, by depth
  std::vector<node_t*> pending_;
  std::vector<flight_t> in_flight_;
  std::vector<node_t*> free_;
  node_t* root_ = nullptr;
  bool started_ = false;
  std::uint64_t next_id_ = 1;
  counts_t counts_;
  // Scratch for the race analysis, kept between runs.
  std::vector<std::pair<double, std::uint64_t>> finished_branches_;  // by depth: sum, count
  std::vector<vector_clock_t> clocks_;          // one per step of the stretch analysed
  std::vector<vector_clock_t::count_t> local_;  // each step's index among its thread's
  std::vector<std::uint32_t> later_;
  std::vector<race_t> races_;
};

}  // namespace railroad::explore
