#include "explore/explorer.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "concurrency/exit_status.hpp"
#include "concurrency/platform.hpp"
#include "explore/bell.hpp"
#include "explore/snapshot.hpp"
#include "output/text_output.hpp"
#include "sim/child_process.hpp"
#include "sim/sim_platform.hpp"
#include "startup.hpp"

namespace railroad::explore {
namespace {

namespace exit_status = concurrency::exit_status;

// The longest run, in steps, and the longest table kept for the end checks.
constexpr std::size_t max_steps = 1U << 15;
// Text past this many characters still goes into the table's hash but is not stored, so the end
// checks see only the first 262144 characters.
constexpr std::size_t max_table = 1U << 18;

// Jobs handed to a worker at a time: while it runs one, the others wait at
// hand, and the coordinator takes several back at each wake-up.
constexpr unsigned runs_per_worker = 8;

// The races a worker finds next to a run, at most; a run with more leaves
// them to the coordinator.
constexpr std::size_t max_races = 1U << 14;

// Markers a run leaves for the coordinator about how it ended.
constexpr std::uint8_t end_unset = 0xff;

// The job of one run, written by the coordinator, and its result, written
// by the run. Lives in memory shared by the coordinator, a worker and its
// runs; each worker has runs_per_worker of them.
struct shared_run_t {
  std::uint64_t job_id = 0;
  std::uint32_t prefix_size = 0;
  std::uint32_t sleep_size = 0;
  std::uint32_t check_from = 0;  // job_t
  sleeper_t sleep[max_threads];
  std::uint8_t prefix[max_steps] = {};

  std::uint8_t started = 0;  // the worker has begun the run
  std::uint32_t n_steps = 0;
  std::uint8_t end = end_unset;  // a run_end_t, as the run saw it
  std::uint8_t violated = 0;     // an invariant failed along the way
  std::uint8_t full = 0;         // out of room for steps
  std::uint8_t in_step = 0;      // steps[n_steps] was chosen and has not ended
  std::int32_t status = 0;       // exit status, or 128 + signal, of the run's process
  std::uint64_t table_hash = 0;
  char message[256] = {};
  char outcome[64] = {};
  std::uint8_t races_found = 0;  // races[] holds the run's races (find_races)
  std::uint32_t n_races = 0;
  step_t steps[max_steps];
  race_t races[max_races];
};

// ------------------------------------------------------------- in the run

[[nodiscard]] bool is_late(time_span_t late) noexcept {
  return late >= time_span_t::from_nanoseconds(0);
}

// The hash of a table that tells its distinct tables apart, line by line:
// eight bytes at a time, each mixed in by a multiplication (a byte-wise
// hash cost a few per cent of a class), then the line's length.
[[nodiscard]] std::uint64_t mix(std::uint64_t h, std::uint64_t word) noexcept {
  h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
  return h ^ (h >> 32);
}
[[nodiscard]] std::uint64_t hash_line(std::uint64_t h, std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    h = mix(h, word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, left);
  return mix(mix(h, tail), text.size());
}

class run_observer_t final : public sim::schedule_observer_t {
 public:
  run_observer_t(shared_run_t& run, const program_t& program, time_span_t late) noexcept
      : run_(&run),
        program_(program),
        late_(is_late(late)),
        late_ns_(late.nanoseconds()),
        follower_(run.prefix, run.prefix_size, run.sleep, run.sleep_size, run.steps, max_steps) {}

  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    thread_set_t enabled = 0;
    for (std::size_t i = 0; i < n; ++i) enabled |= bit(runnable[i]);
    const int t = follower_.choose(enabled);
    if (t == follower_t::none) {
      if (follower_.full()) run_->full = 1;
      return finish(follower_.diverged() || follower_.full() ? run_end_t::diverged
                                                             : run_end_t::blocked);
    }
    if (late_ && t != sim::clock_move) {
      const sim::sim_platform_t* const p = sim::sim_platform_t::installed();
      limits_ns_[follower_.size()] =
          (p->ready_since(static_cast<std::size_t>(t)) - sim::sim_platform_t::origin)
              .nanoseconds() +
          late_ns_;
    }
    run_->in_step = 1;
    return static_cast<std::uint8_t>(t);
  }

  // With late threads, each step's limit for find_races; else nullptr.
  [[nodiscard]] const std::int64_t* limits() const noexcept { return late_ ? limits_ns_ : nullptr; }

  void step_done(const sim::step_record_t& step) noexcept override {
    follower_.step_done(step.touched, step.woke, step.takes_lock);
    run_->in_step = 0;
    const std::size_t k = follower_.size() - 1;
    run_->n_steps = static_cast<std::uint32_t>(k + 1);
    bool checked = false;
    // The check after a step trusts that a step that changes a monitor's
    // state names that monitor. With fine steps one may begin inside it, its
    // lock taken by an earlier step; but no lock is held where a check runs,
    // so the steps since the last check name it together (the one that took
    // the lock writes it, the one that released it reads it).
    if (program_.fine_steps && k >= run_->check_from) {
      unchecked_.reads |= step.touched.reads;
      unchecked_.writes |= step.touched.writes;
    }
    if (run_->violated == 0 && step.locks_held == 0) {
      // It starts at the job's check_from: the steps before it, and the
      // checks after them, are those of the run that first took them, and
      // there they held.
      if (program_.check_after != nullptr) {
        if (k >= run_->check_from) {
          checked = true;
          sim::step_record_t since = step;
          if (program_.fine_steps) {
            since.touched = unchecked_;
            unchecked_ = {};
          }
          if (const char* why = program_.check_after(since)) violated(why);
        }
      } else if (program_.check_step != nullptr) {
        checked = true;
        if (const char* why = program_.check_step()) violated(why);
      }
    }
    run_->steps[k].checked = checked && run_->violated == 0 ? 1 : 0;
  }

  void clock_jumped(std::int64_t clock_ns, std::uint32_t woken) noexcept override {
    if (!late_) {
      follower_.clock_jumped();
      return;
    }
    // The move was the step chosen (clock_move); no instant ends. It writes
    // the clock: it conflicts with every step that reads it (a step that
    // reads the time, sleeps or makes a thread ready), and with a read
    // through a clock grid where it changes the grid's cell, and commutes
    // with every other (whether that step runs before the move or after it,
    // it does the same, and neither keeps the other from running).
    limits_ns_[follower_.size()] = clock_ns;
    follower_.step_done(sim::sim_platform_t::installed()->move_footprint(), woken);
    run_->in_step = 0;
    run_->n_steps = static_cast<std::uint32_t>(follower_.size());
  }

  // Follows the job in `run` from now on: for a run in a process whose
  // memory was put back to where it stood before its first run.
  void begin(shared_run_t& run) noexcept {
    run_ = &run;
    follower_ =
        follower_t(run.prefix, run.prefix_size, run.sleep, run.sleep_size, run.steps, max_steps);
    hash_ = 0xcbf29ce484222325ULL;
    table_size_ = 0;
    unchecked_ = {};
  }

  // A whole line of the table.
  void line(std::string_view text) noexcept {
    hash_ = hash_line(hash_, text);
    const std::size_t kept = std::min(text.size(), max_table - table_size_);
    std::memcpy(table_ + table_size_, text.data(), kept);
    table_size_ += kept;
  }

  void at_end() noexcept {
    const std::string_view table(table_, table_size_);
    if (program_.end_of_run != nullptr) {
      if (const char* why = program_.end_of_run(table, run_->violated == 0, run_->outcome,
                                                sizeof run_->outcome)) {
        violated(why);
      }
    } else {
      if (run_->violated == 0 && program_.check_end != nullptr) {
        if (const char* why = program_.check_end(table)) violated(why);
      }
      if (program_.outcome != nullptr) program_.outcome(table, run_->outcome, sizeof run_->outcome);
    }
    run_->table_hash = hash_;
    run_->n_steps = static_cast<std::uint32_t>(follower_.size());
    run_->end = static_cast<std::uint8_t>(run_end_t::complete);
  }

 private:
  // Ends the run here: what choose returns.
  std::uint8_t finish(run_end_t end) noexcept {
    run_->n_steps = static_cast<std::uint32_t>(follower_.size());
    run_->end = static_cast<std::uint8_t>(end);
    return stop;
  }
  void violated(const char* why) noexcept {
    run_->violated = 1;
    std::size_t i = 0;
    for (; why[i] != '\0' && i + 1 < sizeof run_->message; ++i) run_->message[i] = why[i];
    run_->message[i] = '\0';
  }

  shared_run_t* run_;
  const program_t& program_;
  bool late_;
  std::int64_t late_ns_;
  follower_t follower_;
  static std::int64_t limits_ns_[max_steps];
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
  std::size_t table_size_ = 0;
  sim::footprint_t unchecked_;  // with fine steps: what the steps since the last check touched
  // Outside the object, left to the loader as zero pages: a fresh process
  // touches only the pages its table fills.
  static char table_[max_table];
};
char run_observer_t::table_[max_table];
std::int64_t run_observer_t::limits_ns_[max_steps];

run_observer_t* the_observer = nullptr;

void run_line(std::string_view line) noexcept { the_observer->line(line); }
void run_at_end() noexcept { the_observer->at_end(); }

// Runs one job in this (fresh) process; never returns.
[[noreturn]] void run_job(shared_run_t& run, const program_t& program, time_span_t length,
                          time_span_t late) {
  static run_observer_t observer(run, program, late);
  observer.begin(run);
  the_observer = &observer;
  output::use_line_sink(run_line);
  if (program.lateness != nullptr) program.lateness(late);
  static sim::sim_platform_t platform(sim::sim_options_t{.length = length,
                                                         .seed = 1,
                                                         .at_end = run_at_end,
                                                         .observer = &observer,
                                                         .fine_steps = program.fine_steps,
                                                         .late = late});
  auto body = [&program] {
    if (program.body != nullptr) {
      program.body();
    } else {
      start_up();
    }
  };
  ::_exit(platform.run(body).status);
}

void reset_result(shared_run_t& s) noexcept {
  s.started = 0;
  s.n_steps = 0;
  s.end = end_unset;
  s.violated = 0;
  s.full = 0;
  s.in_step = 0;
  s.status = 0;
  s.table_hash = 0;
  s.message[0] = '\0';
  s.outcome[0] = '\0';
  s.races_found = 0;
  s.n_races = 0;
}

// Runs the job in `s` in a process of its own and waits for it; returns
// what the run wrote on standard error if `err` is captured.
std::string run_job_in_child(shared_run_t& s, const program_t& program, time_span_t length,
                             time_span_t late, unsigned watchdog_seconds, sim::child_output_t err) {
  reset_result(s);
  s.started = 1;
  try {
    sim::child_result_t r = sim::run_child(
        [&]() -> int { run_job(s, program, length, late); },
        sim::child_spec_t{
            .out = sim::child_output_t::drop, .err = err, .watchdog_seconds = watchdog_seconds});
    s.status = r.status;
    return std::move(r.err);
  } catch (const std::exception&) {
    s.status = exit_status::internal_error;
    return {};
  }
}

// The steps of a run as the coordinator takes them back: a run that died
// inside a step keeps that step, touching everything.
std::size_t steps_of(shared_run_t& s) noexcept {
  std::size_t n = std::min<std::size_t>(s.n_steps, max_steps);
  if (s.end == end_unset && s.in_step != 0 && n < max_steps) {
    s.steps[n].touched = ending_footprint;
    s.steps[n].woke = 0;
    ++n;
  }
  return n;
}

// How a run ended, from what it left and its status.
run_end_t end_of(const shared_run_t& s) noexcept {
  if (s.end == static_cast<std::uint8_t>(run_end_t::complete) && s.status == exit_status::success) {
    return s.violated != 0 ? run_end_t::violation : run_end_t::complete;
  }
  if (s.end == static_cast<std::uint8_t>(run_end_t::blocked) && s.status == exit_status::success) {
    return run_end_t::blocked;
  }
  if (s.full != 0) return run_end_t::violation;  // it overran its steps
  if (s.end == static_cast<std::uint8_t>(run_end_t::diverged)) return run_end_t::diverged;
  if (s.end == end_unset && s.status == exit_status::deadlock) return run_end_t::deadlock;
  return run_end_t::violation;  // the program ended the run itself, crashed or hung
}

std::string end_message(const shared_run_t& s, run_end_t end, unsigned watchdog_seconds) {
  if (end == run_end_t::deadlock) return "deadlock: no thread can run and none is asleep";
  if (s.violated != 0) return s.message;
  if (s.full != 0) return "the run took more than " + std::to_string(max_steps) + " steps";
  if (s.status == 128 + SIGALRM && watchdog_seconds != 0) {
    return "the run did not end within " + std::to_string(watchdog_seconds) +
           " s of real time (watchdog)";
  }
  if (s.status >= 128) return "the run was killed by " + sim::describe_status(s.status);
  return "the run ended with " + sim::describe_status(s.status);
}

// Finds the races of the run in `s` from its job's branch point, in `room`;
// leaves races_found 0 if they do not fit.
void find_races_of(shared_run_t& s, const race_room_t& room,
                   const std::int64_t* limits_ns) noexcept {
  const std::size_t n = steps_of(s);
  if (n == 0 || s.end == static_cast<std::uint8_t>(run_end_t::diverged)) return;
  const std::size_t from = s.prefix_size == 0 ? 0 : s.prefix_size - 1;
  if (from >= n) return;
  std::size_t count = 0;
  if (!find_races(s.steps, n, from, room.scratch(), s.races, max_races, count, limits_ns)) return;
  s.n_races = static_cast<std::uint32_t>(count);
  s.races_found = 1;
}

// ------------------------------------------------------------- the workers

// What passes between the coordinator and one worker, in shared memory: the
// numbers of the runs handed to it and of those it has done, each a ring of
// runs_per_worker (never more are in flight) with a count of all so far.
// A worker rings the coordinator once its count of runs done reaches
// wake_at, or when it has run all it was handed, not after every run: the
// coordinator, on the same processor as its worker at -j 1, would otherwise
// take it over for every run, two process switches a class.
struct channel_t {
  bell_t to_worker;  // rung when runs are handed or the channel closes
  std::atomic<std::uint32_t> handed{0};
  std::atomic<std::uint32_t> closed{0};
  std::array<std::uint8_t, runs_per_worker> handed_which{};
  std::atomic<std::uint32_t> done{0};
  std::atomic<std::uint32_t> wake_at{1};
  std::array<std::uint8_t, runs_per_worker> done_which{};
};

// Whether count `a` has reached `b`, the counts running on past 2^32.
[[nodiscard]] bool reached(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::int32_t>(a - b) >= 0;
}

// The shared memory of the handshake: the bell the coordinator waits at,
// rung by every worker that has done a run (and by the coordinator's SIGCHLD
// handler when a worker ends), and a channel per worker.
// Laid out as one bell_t, then at channels_offset a channel_t per worker.
constexpr std::size_t channels_offset = 64;
static_assert(sizeof(bell_t) <= channels_offset && channels_offset % alignof(channel_t) == 0);

std::size_t handshake_bytes(std::size_t jobs) noexcept {
  return channels_offset + sizeof(channel_t) * jobs;
}

// What a worker process is given: its shared runs and its channel.
struct worker_setup_t {
  channel_t* channel = nullptr;
  bell_t* coordinator = nullptr;
  pid_t coordinator_pid = 0;
  shared_run_t* runs = nullptr;
  const program_t* program = nullptr;
  time_span_t length;
  time_span_t late;
  unsigned watchdog_seconds = 0;
};

// The numbers of the runs the coordinator hands a worker, taken in order.
// Lives on the worker's stack: what it has taken survives a restore.
class commands_t {
 public:
  explicit commands_t(const worker_setup_t& w) noexcept
      : channel_(*w.channel), coordinator_pid_(w.coordinator_pid) {}

  // The number of the next job's run, or -1 once the coordinator has closed
  // the channel (or is gone).
  int next() noexcept {
    // A worker left without its coordinator ends at the next look.
    constexpr timespec look_again{.tv_sec = 1, .tv_nsec = 0};
    const auto ready = [this] {
      return channel_.handed.load(std::memory_order_acquire) != taken_ ||
             channel_.closed.load(std::memory_order_acquire) != 0;
    };
    while (!channel_.to_worker.wait(ready, &look_again)) {
      if (::getppid() != coordinator_pid_) return -1;
    }
    if (channel_.handed.load(std::memory_order_acquire) == taken_) return -1;  // closed
    const unsigned char which = channel_.handed_which.at(taken_++ % runs_per_worker);
    return which < runs_per_worker ? which : -1;
  }

 private:
  channel_t& channel_;
  pid_t coordinator_pid_;
  std::uint32_t taken_ = 0;
};

// The count of runs done is stored before wake_at is read, both in the one
// order of every seq_cst access: a coordinator whose wake_at this misses
// sees the count when it looks before it sleeps (collect), so no ring it
// waits for is lost.
void report_done(const worker_setup_t& w, int which) noexcept {
  channel_t& c = *w.channel;
  const std::uint32_t done = c.done.load(std::memory_order_relaxed) + 1;
  c.done_which.at((done - 1) % runs_per_worker) = static_cast<std::uint8_t>(which);
  c.done.store(done, std::memory_order_seq_cst);
  if (reached(done, c.wake_at.load(std::memory_order_seq_cst)) ||
      c.handed.load(std::memory_order_seq_cst) == done) {
    w.coordinator->ring();
  }
}

// The watchdog of a worker that runs its jobs in its own process: a timer
// that ticks watchdog_ticks times a watchdog period, and ends the process
// by SIGALRM (as an alarm would) when it finds one run still going for
// that many ticks in a row: after the period, and at most a tick more. One
// timer for the whole worker, instead of two system calls a run. Lives on
// the worker's stack: a restore leaves it be.
constexpr unsigned watchdog_ticks = 4;
struct watchdog_t {
  std::atomic<std::uint64_t> run{0};      // runs begun
  std::atomic<std::uint32_t> running{0};  // one of them is going
  std::uint64_t seen = 0;                 // the tick handler's own
  unsigned ticks = 0;
};
// Set before the snapshot: a restore keeps its value.
watchdog_t* the_watchdog = nullptr;

void watchdog_tick(int /*signal*/) noexcept {
  watchdog_t& d = *the_watchdog;
  const std::uint64_t run = d.run.load(std::memory_order_relaxed);
  if (d.running.load(std::memory_order_relaxed) == 0 || run != d.seen) {
    d.seen = run;
    d.ticks = 0;
    return;
  }
  if (++d.ticks < watchdog_ticks) return;
  (void)::signal(SIGALRM, SIG_DFL);
  (void)::raise(SIGALRM);  // taken as the handler returns
}

void start_watchdog(watchdog_t& dog, unsigned seconds) {
  if (seconds == 0) return;
  the_watchdog = &dog;
  struct sigaction tick {};
  tick.sa_handler = watchdog_tick;
  tick.sa_flags = SA_RESTART;
  sigemptyset(&tick.sa_mask);
  if (::sigaction(SIGALRM, &tick, nullptr) != 0) throw std::runtime_error("explore: no watchdog");
  const std::uint64_t period_us = std::uint64_t{seconds} * 1'000'000 / watchdog_ticks;
  itimerval every{};
  every.it_interval.tv_sec = static_cast<time_t>(period_us / 1'000'000);
  every.it_interval.tv_usec = static_cast<suseconds_t>(period_us % 1'000'000);
  every.it_value = every.it_interval;
  if (::setitimer(ITIMER_REAL, &every, nullptr) != 0) {
    throw std::runtime_error("explore: no watchdog");
  }
}

// Runs jobs in this one process: the program's platform and observer made
// once, the memory snapshot taken, then for each job the memory put back, the
// observer pointed at the job, and the run run. A run that dies, hangs (the
// alarm) or crashes takes the worker with it; the coordinator replaces it.
// Everything this loop keeps lives on its stack or in the shared runs.
int worker_restoring(const worker_setup_t& w) {
  static run_observer_t observer(w.runs[0], *w.program, w.late);
  the_observer = &observer;
  output::use_line_sink(run_line);
  if (w.program->lateness != nullptr) w.program->lateness(w.late);
  static sim::sim_platform_t platform(sim::sim_options_t{.length = w.length,
                                                         .seed = 1,
                                                         .at_end = run_at_end,
                                                         .observer = &observer,
                                                         .fine_steps = w.program->fine_steps,
                                                         .late = w.late});
  const program_t& program = *w.program;
  auto body = [&program] {
    if (program.body != nullptr) {
      program.body();
    } else {
      start_up();
    }
  };
  // Room to find each run's races in, so that the coordinator has only to
  // apply them; mapped before the snapshot and left out of it.
  const race_room_t room(max_steps);
  // Started before the snapshot, which keeps the_watchdog pointing at it.
  watchdog_t dog;
  start_watchdog(dog, w.watchdog_seconds);
  // The fibers' stacks hold nothing one run leaves for the next: left out,
  // they cost no look-up and no reset.
  snapshot_t snapshot(
      {{platform.stacks(), platform.stacks_size()}, {room.memory(), room.memory_size()}});
  commands_t commands(w);
  for (int which = commands.next(); which >= 0; which = commands.next()) {
    shared_run_t& s = w.runs[which];
    snapshot.restore();
    reset_result(s);
    s.started = 1;
    observer.begin(s);
    dog.run.fetch_add(1, std::memory_order_relaxed);
    dog.running.store(1, std::memory_order_relaxed);
    const sim::sim_outcome_t outcome = platform.run(body);
    dog.running.store(0, std::memory_order_relaxed);
    s.status = outcome.status;
    // A run that died inside a step left no limit for it: no filter then.
    find_races_of(s, room, s.in_step != 0 ? nullptr : observer.limits());
    report_done(w, which);
  }
  return exit_status::success;
}

// Runs jobs, each in a process of its own, until the coordinator closes the
// channel: where no snapshot can be had (under a sanitizer).
int worker_forking(const worker_setup_t& w) {
  commands_t commands(w);
  for (int which = commands.next(); which >= 0; which = commands.next()) {
    (void)run_job_in_child(w.runs[which], *w.program, w.length, w.late, w.watchdog_seconds,
                           sim::child_output_t::drop);
    report_done(w, which);
  }
  return exit_status::success;
}

int worker_main(const worker_setup_t& w) {
  // The coordinator's handler, inherited: the worker's own children are no
  // worker of the coordinator's.
  (void)::signal(SIGCHLD, SIG_DFL);
  return snapshot_t::supported() ? worker_restoring(w) : worker_forking(w);
}

// Binds the calling process to one of the processors it is allowed to use, wrapping round when
// there are more workers than processors. With processors 2, 3 and 6 allowed, index 4 gives 4 % 3
// = 1, which is processor 3. Children forked later inherit the binding. On failure the process
// stays unbound.
void pin_to(unsigned core_index) noexcept {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  if (count <= 0) return;
  int want = static_cast<int>(core_index % static_cast<unsigned>(count));
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (want-- == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)::sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }
}

void write_job(shared_run_t& s, const job_t& job) {
  if (job.prefix.size() > max_steps) throw std::length_error("explore: a prefix too long");
  s.job_id = job.id;
  s.check_from = job.check_from;
  s.prefix_size = static_cast<std::uint32_t>(job.prefix.size());
  std::copy(job.prefix.begin(), job.prefix.end(), s.prefix);
  s.sleep_size = static_cast<std::uint32_t>(job.sleep.size());
  std::copy(job.sleep.begin(), job.sleep.end(), s.sleep);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A progress line is best effort: a failed write drops it.
void write_err(const char* text, std::size_t n) noexcept {
  if (::write(STDERR_FILENO, text, n) < 0) return;
}

void progress_line(const explore_report_t& r, double elapsed, double done_fraction) {
  const double rate = elapsed > 0 ? static_cast<double>(r.classes) / elapsed : 0;
  std::array<char, 64> left{'?', '\0'};
  // Scales the time so far by the share left: 30 s with 0.25 done gives 30 * 0.75 / 0.25 = 90 s.
  // Very small shares would give wild figures, so they show "?".
  if (done_fraction > 0.001 && done_fraction < 1) {
    const double rest = elapsed * (1 - done_fraction) / done_fraction;
    std::snprintf(left.data(), left.size(), "%.0f s", rest);
  }
  std::array<char, 200> text{};
  const int n = std::snprintf(text.data(), text.size(), "\r%llu classes, %.0f/s, about %s left   ",
                              static_cast<unsigned long long>(r.classes), rate, left.data());
  if (n > 0) write_err(text.data(), static_cast<std::size_t>(n));
}

// The faults kept for the report: the lowest schedules of each kind.
struct fault_key_t {
  run_end_t end;
  std::vector<std::uint8_t> threads;
  bool operator<(const fault_key_t& o) const {
    // A valid order only for the two kinds that are kept, deadlock and violation.
    if (end != o.end) return end == run_end_t::deadlock;  // deadlocks first
    return threads < o.threads;
  }
};

struct worker_t {
  std::optional<sim::child_process_t> process;
  channel_t* channel = nullptr;
  std::uint32_t taken = 0;  // runs done taken back, of channel->done
  shared_run_t* runs = nullptr;
  std::array<std::uint64_t, runs_per_worker> job{};  // in flight in each run; 0: none
};

// Set by the coordinator's SIGCHLD handler: a worker may have ended.
volatile std::sig_atomic_t a_child_ended = 0;
bell_t* the_coordinator_bell = nullptr;

void on_child_end(int /*signal*/) noexcept {
  a_child_ended = 1;
  if (the_coordinator_bell != nullptr) the_coordinator_bell->ring();
}

// The coordinator's SIGCHLD handler while its workers run, the one before
// put back afterwards.
class child_end_handler_t {
 public:
  explicit child_end_handler_t(bell_t& bell) {
    the_coordinator_bell = &bell;
    a_child_ended = 0;
    struct sigaction on_end {};
    on_end.sa_handler = on_child_end;
    on_end.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&on_end.sa_mask);
    installed_ = ::sigaction(SIGCHLD, &on_end, &before_) == 0;
  }
  ~child_end_handler_t() {
    if (installed_) (void)::sigaction(SIGCHLD, &before_, nullptr);
    the_coordinator_bell = nullptr;
  }
  child_end_handler_t(const child_end_handler_t&) = delete;
  child_end_handler_t& operator=(const child_end_handler_t&) = delete;

 private:
  struct sigaction before_ {};
  bool installed_ = false;
};

// Whether child `pid` has ended, leaving it to be reaped.
bool has_ended(pid_t pid) noexcept {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid != 0;
}

// The coordinator: the tree, the workers, and what the runs found.
class coordinator_t {
 public:
  explicit coordinator_t(const explore_options_t& options)
      : options_(options),
        jobs_(options.jobs != 0 ? options.jobs : usable_cores()),
        bytes_(sizeof(shared_run_t) * runs_per_worker * jobs_),
        handshake_size_(handshake_bytes(jobs_)) {
    report_.jobs = static_cast<unsigned>(jobs_);
    void* shared =
        ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("explore: no shared memory");
    runs_ = static_cast<shared_run_t*>(shared);
    void* hands =
        ::mmap(nullptr, handshake_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (hands == MAP_FAILED) {
      ::munmap(runs_, bytes_);
      throw std::runtime_error("explore: no shared memory");
    }
    coordinator_bell_ = new (hands) bell_t;
    channels_ = static_cast<unsigned char*>(hands) + channels_offset;
  }
  ~coordinator_t() {
    stop_workers();
    ::munmap(coordinator_bell_, handshake_size_);
    ::munmap(runs_, bytes_);
  }
  coordinator_t(const coordinator_t&) = delete;
  coordinator_t& operator=(const coordinator_t&) = delete;

  explore_report_t run() {
    const double started = now_seconds();
    // While the workers run: the replays below wait for their children
    // themselves.
    std::optional<child_end_handler_t> on_child_end;
    on_child_end.emplace(*coordinator_bell_);
    workers_.resize(jobs_);
    for (std::size_t w = 0; w < jobs_; ++w) start_worker(w);
    double last_progress = started;
    while (dispatch() > 0) {
      collect();
      if (options_.progress && now_seconds() - last_progress >= 0.5) {
        last_progress = now_seconds();
        progress_line(report_, last_progress - started, tree_.done_fraction());
      }
    }
    if (options_.progress) write_err("\r\033[K", 4);
    stop_workers();
    on_child_end.reset();
    report_.complete = tree_.finished() && report_.error.empty();
    report_.bounded = !report_.complete && report_.error.empty() && options_.max_classes != 0 &&
                      report_.classes >= options_.max_classes;
    report_.runs = tree_.counts().runs;
    report_.blocked = tree_.counts().blocked;
    report_.tables = tables_.size();
    report_.tree = tree_.counts();
    for (const fault_key_t& f : faults_) report_.found.push_back(replay(f));
    report_.seconds = now_seconds() - started;
    return report_;
  }

 private:
  // Starts worker `w`, at the beginning or in place of one that died; the
  // runs it had in flight stay in its shared runs.
  void start_worker(std::size_t w) {
    worker_t& me = workers_[w];
    me.runs = runs_ + runs_per_worker * w;
    // A fresh channel: whoever used it before has ended.
    me.channel = new (channels_ + sizeof(channel_t) * w) channel_t;
    me.taken = 0;
    const worker_setup_t setup{.channel = me.channel,
                               .coordinator = coordinator_bell_,
                               .coordinator_pid = ::getpid(),
                               .runs = me.runs,
                               .program = &options_.program,
                               .length = options_.length,
                               .late = options_.late,
                               .watchdog_seconds = options_.watchdog_seconds};
    const auto body = [&]() -> int {
      pin_to(static_cast<unsigned>(w));
      return worker_main(setup);
    };
    // The runs' standard error too: a run's messages (a deadlock's threads)
    // are read again when its fault is replayed.
    me.process.emplace(body, sim::child_spec_t{.out = sim::child_output_t::drop,
                                               .err = sim::child_output_t::drop});
  }

  void stop_workers() {
    for (worker_t& w : workers_) {
      if (w.channel == nullptr) continue;
      w.channel->closed.store(1, std::memory_order_release);
      w.channel->to_worker.ring();  // each worker ends once its channel is closed
    }
    for (worker_t& w : workers_) {
      if (w.process) (void)w.process->wait();
      w.process.reset();
      w.channel = nullptr;
    }
  }

  // Hands runs to worker `w`: their numbers, and one ring.
  static void send(worker_t& w, const unsigned char* which, std::size_t n) noexcept {
    if (n == 0) return;
    channel_t& c = *w.channel;
    std::uint32_t handed = c.handed.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) c.handed_which.at(handed++ % runs_per_worker) = which[i];
    c.handed.store(handed, std::memory_order_release);
    c.to_worker.ring();
  }
  static void send(worker_t& w, unsigned which) noexcept {
    const auto byte = static_cast<unsigned char>(which);
    send(w, &byte, 1);
  }

  // Hands out work to every free run; returns the runs in flight. A bounded
  // exploration runs one job at a time: which classes come first depends on
  // the runs taken back before, so only then are they the first of the
  // sequential order, the same at every -j and on every run.
  std::uint64_t dispatch() {
    const bool bounded = options_.max_classes != 0;
    for (worker_t& w : workers_) {
      std::array<unsigned char, runs_per_worker> handed{};
      std::size_t n = 0;
      bool more = true;
      for (unsigned which = 0; which < runs_per_worker && report_.error.empty(); ++which) {
        if (w.job.at(which) != 0) continue;
        more = !(bounded && (flying_ != 0 || report_.classes >= options_.max_classes)) &&
               tree_.next_job(job_);
        if (!more) break;
        write_job(w.runs[which], job_);
        w.runs[which].started = 0;
        w.job.at(which) = job_.id;
        ++flying_;
        handed.at(n++) = static_cast<unsigned char>(which);
      }
      send(w, handed.data(), n);
      if (!more) {
        starved_ = true;
        return flying_;
      }
    }
    starved_ = false;
    return flying_;
  }

  // Waits for runs to come back and takes them in; replaces the workers
  // that ended.
  void collect() {
    // Long enough to cost nothing, short enough for the progress line (and
    // for a worker's end should its SIGCHLD not come).
    constexpr timespec at_most{.tv_sec = 0, .tv_nsec = 500'000'000};
    // With jobs for every free run at hand, a worker need not call before
    // half of its runs are done; when the tree waits for results (or the
    // exploration is bounded), every run done counts.
    const std::uint32_t wanted = starved_ ? 1 : runs_per_worker / 2;
    for (const worker_t& w : workers_) {
      w.channel->wake_at.store(w.taken + wanted, std::memory_order_seq_cst);
    }
    const auto ready = [this] {
      return a_child_ended != 0 || std::ranges::any_of(workers_, [](const worker_t& w) {
               return w.channel->done.load(std::memory_order_seq_cst) != w.taken;
             });
    };
    const bool woken = coordinator_bell_->wait(ready, &at_most);
    const bool look_for_ends = a_child_ended != 0 || !woken;
    a_child_ended = 0;
    for (std::size_t w = 0; w < jobs_; ++w) {
      take_done(workers_[w]);
      if (look_for_ends && has_ended(workers_[w].process->pid())) {
        take_done(workers_[w]);  // what it did before it ended
        replace_worker(w);
      }
    }
  }

  void take_done(worker_t& w) {
    const std::uint32_t done = w.channel->done.load(std::memory_order_acquire);
    while (w.taken != done) {
      take_back(w, w.channel->done_which.at(w.taken++ % runs_per_worker) % runs_per_worker);
    }
  }

  // A worker ended: the run it was doing died with it and is taken back with
  // the worker's status; a new worker takes over the runs not yet begun.
  void replace_worker(std::size_t w) {
    worker_t& dead = workers_[w];
    const int status = dead.process ? dead.process->wait() : -1;
    dead.process.reset();
    if (++replaced_ > max_replaced) throw std::runtime_error("explore: workers keep dying");
    for (unsigned which = 0; which < runs_per_worker; ++which) {
      shared_run_t& s = dead.runs[which];
      if (dead.job.at(which) == 0 || s.started == 0) continue;
      if (s.status == exit_status::success) s.status = status;
      take_back(dead, which);
    }
    start_worker(w);
    std::array<unsigned char, runs_per_worker> again{};
    std::size_t n = 0;
    for (unsigned which = 0; which < runs_per_worker; ++which) {
      if (dead.job.at(which) != 0) again.at(n++) = static_cast<unsigned char>(which);
    }
    send(dead, again.data(), n);
  }

  void take_back(worker_t& w, unsigned which) {
    shared_run_t& s = w.runs[which];
    w.job.at(which) = 0;
    --flying_;
    const run_end_t end = end_of(s);
    const std::size_t n = steps_of(s);
    report_.max_steps = std::max<std::uint64_t>(report_.max_steps, n);
    if (end == run_end_t::diverged || n == 0) {
      fail(end == run_end_t::diverged
               ? std::string("a run could not follow the choices of its job: the program does "
                             "not repeat its steps for the same choices")
               : end_message(s, end, options_.watchdog_seconds) + " before its first step");
      return;
    }
    if (s.races_found != 0) {
      tree_.complete(s.job_id, s.steps, n, end, s.races,
                     std::min<std::size_t>(s.n_races, max_races));
    } else {
      tree_.complete(s.job_id, s.steps, n, end);
    }
    if (end == run_end_t::blocked) return;
    ++report_.classes;
    if (end == run_end_t::complete || end == run_end_t::violation) tables_.insert(s.table_hash);
    if (s.outcome[0] != '\0') ++report_.outcomes[s.outcome];
    if (end == run_end_t::deadlock || end == run_end_t::violation) {
      ++(end == run_end_t::deadlock ? report_.deadlocks : report_.violations);
      keep_fault(fault_key_t{end, normal_form(s.steps, n)});
    }
  }

  void fail(std::string why) {
    // The first error is the one reported; setting it also stops dispatch().
    if (report_.error.empty()) report_.error = std::move(why);
  }

  // Keeps the lowest schedules of each kind.
  void keep_fault(fault_key_t key) {
    std::size_t same_kind = 0;
    auto highest = faults_.end();
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->end != key.end) continue;
      ++same_kind;
      // The set is sorted, so the last match is the highest of its kind. With room for two and 0,1
      // and 0,2 kept, a new 0,0 replaces 0,2, while 1,0 is dropped.
      highest = it;
    }
    if (same_kind < options_.max_reported) {
      faults_.insert(std::move(key));
    } else if (key < *highest) {
      faults_.erase(highest);
      faults_.insert(std::move(key));
    }
  }

  // Runs a fault again in the lowest schedule of its class, for its listing.
  found_t replay(const fault_key_t& f) {
    shared_run_t& s = runs_[0];
    job_t again;
    again.prefix = f.threads;
    write_job(s, again);
    found_t found;
    found.err = run_job_in_child(s, options_.program, options_.length, options_.late,
                                 options_.watchdog_seconds, sim::child_output_t::capture);
    const run_end_t end = end_of(s);
    found.end = f.end;
    found.message = end_message(s, end == f.end ? end : f.end, options_.watchdog_seconds);
    found.threads = f.threads;
    found.schedule = schedule_of(s.steps, steps_of(s));
    if (is_late(options_.late)) found.schedule.late = options_.late;
    found.schedule.fine_steps = options_.program.fine_steps;
    return found;
  }

  // Workers replaced in one exploration before it gives up: a program that
  // kills every run is better told than explored.
  static constexpr std::uint64_t max_replaced = 1U << 20;

  const explore_options_t& options_;
  const std::size_t jobs_;
  const std::size_t bytes_;
  const std::size_t handshake_size_;
  shared_run_t* runs_ = nullptr;
  std::vector<worker_t> workers_;
  bell_t* coordinator_bell_ = nullptr;
  unsigned char* channels_ = nullptr;  // jobs_ channel_t, made by start_worker
  tree_t tree_;
  job_t job_;
  std::uint64_t flying_ = 0;
  bool starved_ = true;  // the last dispatch left a run free: the tree had no job for it
  std::uint64_t replaced_ = 0;
  explore_report_t report_;
  std::unordered_set<std::uint64_t> tables_;
  std::set<fault_key_t> faults_;
};

}  // namespace

// Goes by the processors this process may use, not those the machine has. Never returns 0, so
// there is at least one worker.
unsigned usable_cores() noexcept {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  const int n = CPU_COUNT(&allowed);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

sim::schedule_t schedule_of(const step_t* steps, std::size_t n) {
  sim::schedule_t s;
  std::size_t keep = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::popcount(static_cast<unsigned>(steps[k].enabled)) < 2) continue;
    s.choices.push_back(steps[k].thread);
    const auto lowest = static_cast<std::uint8_t>(std::countr_zero(steps[k].enabled));
    if (steps[k].thread != lowest) keep = s.choices.size();
  }
  s.choices.resize(keep);
  return s;
}

explore_report_t explore(const explore_options_t& options) {
  coordinator_t coordinator(options);
  return coordinator.run();
}

}  // namespace railroad::explore
