#include "explore/stateful.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/context/detail/fcontext.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "concurrency/platform.hpp"
#include "explore/bell.hpp"
#include "explore/state.hpp"
#include "output/text_output.hpp"
#include "sim/sim_platform.hpp"
#include "startup.hpp"

namespace railroad::explore {
namespace {

namespace fcontext = boost::context::detail;
using big_t = boost::multiprecision::cpp_int;

constexpr std::size_t max_steps = 1U << 15;  // in one instant
constexpr std::size_t max_out = 1U << 20;    // written in one instant
constexpr std::uint32_t no_slot = 0xffffffffU;
// Slots for images: the states at rest of one jump, and inside an instant
// the states of two levels of its graph (docs/explorer.md); memory that is never
// written costs nothing (MAP_NORESERVE).
constexpr std::size_t slot_count = std::size_t{1} << 15;
// Pages of the images held at once, at most (shared memory, mapped but
// used only as needed): far more than the slots hold in any exploration
// here, since images mostly share their pages.
constexpr std::uint32_t pool_pages = std::uint32_t{1} << 22;
constexpr std::size_t driver_stack_size = std::size_t{256} << 10;
constexpr std::size_t scratch_room = std::size_t{256} << 20;
constexpr std::size_t max_books = 8;
// Explorations of one instant's graph that may find a step kept alone not
// apart before no step is kept alone for that.
constexpr std::size_t max_apart_tries = 8;
// The races a worker finds next to a run, at most; a run with more leaves
// them to the coordinator.
constexpr std::size_t max_races = 1U << 14;

// How a run of one instant ended.
// paused: at a point where two threads or more can run (a step job).
enum class result_t : std::uint8_t {
  jumped,
  span_over,
  ended,
  deadlock,
  blocked,
  diverged,
  paused,
  unset
};

// What a job asks: a run of the instant's tree (a prefix and a sleep set, to
// the next jump), or a step of the instant's graph: from a state, the given
// thread's step and every step after it while only one thread can run, to
// the next point where two can (or to the next jump); no thread given: from
// a state at rest (or the start) to the first such point.
enum class job_kind_t : std::uint8_t { tree_run, step };
constexpr std::uint8_t no_thread = 0xff;

// The job of one run and its result; shared by the coordinator and the worker.
struct control_t {
  std::uint32_t from = no_slot;  // the state to resume; no_slot: the start
  std::uint32_t to = no_slot;    // where the state at the next jump goes
  std::uint32_t prefix_size = 0;
  std::uint32_t sleep_size = 0;
  sleeper_t sleep[max_threads];
  std::uint8_t prefix[max_steps] = {};
  job_kind_t kind = job_kind_t::tree_run;
  std::uint8_t first = no_thread;  // a step job's thread

  result_t result = result_t::unset;
  std::int32_t status = 0;
  std::int64_t clock_ns = 0;  // at the jump
  std::uint32_t n_steps = 0;
  std::uint8_t violated = 0;
  std::uint8_t full = 0;
  char message[256] = {};
  std::uint32_t out_size = 0;
  std::uint8_t out_full = 0;
  // A step job: the threads that can run where it paused, and whether it
  // ended at rest through a move of the clock chosen alone (late threads).
  thread_set_t pause_enabled = 0;
  thread_set_t pause_starting = 0;  // of them, those that have not run yet
  std::uint8_t rest_move = 0;
  // The slot of a state the worker found equal to the state at the jump
  // (the states' table); no_slot: none found there.
  std::uint32_t same_as = no_slot;
  std::uint8_t races_found = 0;  // races[] holds the run's races (find_races)
  std::uint32_t n_races = 0;
  race_t races[max_races];
  char out[max_out] = {};
  step_t steps[max_steps];
  // With late threads: each step's limit for the race analysis (dpor.hpp).
  std::int64_t limits[max_steps] = {};

  // What the worker tells the coordinator once: the bookkeeping ranges.
  std::uint32_t n_books = 0;
  std::uintptr_t books[max_books][2] = {};

  // The worker's own, across restores.
  void* worker_ctx = nullptr;
  // The step chosen last, while it runs: a step that ends the program is
  // kept as touching everything (what it touched is not known).
  std::uint8_t in_step = 0;
  std::uint8_t pending_thread = 0;
  thread_set_t pending_enabled = 0;
};

// ------------------------------------------------------------- in the run

class observer_t final : public sim::schedule_observer_t {
 public:
  observer_t(control_t& c, const program_t& program, time_span_t late) noexcept
      : c_(c),
        program_(program),
        late_(late >= time_span_t::from_nanoseconds(0)),
        late_ns_(late.nanoseconds()),
        follower_(c.prefix, c.prefix_size, c.sleep, c.sleep_size, c.steps, max_steps) {}

  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    thread_set_t enabled = 0;
    for (std::size_t i = 0; i < n; ++i) enabled |= bit(runnable[i]);
    if (c_.kind == job_kind_t::step) return step_choose(enabled);
    const int t = follower_.choose(enabled);
    if (t == follower_t::none) {
      c_.full = follower_.full() ? 1 : 0;
      c_.n_steps = static_cast<std::uint32_t>(follower_.size());
      c_.result = follower_.diverged() || follower_.full() ? result_t::diverged : result_t::blocked;
      return stop;
    }
    c_.in_step = 1;
    c_.pending_thread = static_cast<std::uint8_t>(t);
    c_.pending_enabled = enabled;
    if (late_) note_late_choice(t, enabled);
    return static_cast<std::uint8_t>(t);
  }

  void step_done(const sim::step_record_t& step) noexcept override {
    c_.in_step = 0;
    if (c_.kind == job_kind_t::step) {
      record_done(step.touched, step.woke);
    } else {
      follower_.step_done(step.touched, step.woke);
      c_.n_steps = static_cast<std::uint32_t>(follower_.size());
    }
    if (c_.violated == 0 && program_.check_step != nullptr) {
      if (const char* why = program_.check_step()) {
        c_.violated = 1;
        std::snprintf(c_.message, sizeof c_.message, "%s", why);
      }
    }
  }

  // The system is at rest: back to the worker, which takes the state; this
  // returns when some run resumes from an image of it.
  void clock_jumped(std::int64_t clock_ns, std::uint32_t woken) noexcept override {
    if (c_.kind == job_kind_t::step) {
      if (moved_on_) {
        // A move chosen while threads could run: a step of the instant.
        moved_on_ = false;
        c_.in_step = 0;
        record_done(sim::sim_platform_t::installed()->move_footprint(), woken);
        return;
      }
      pause(result_t::jumped, clock_ns);
      return;
    }
    // With late threads a move chosen while threads could run is a step of
    // the instant, and so is a move where none can if a step of the instant
    // could have waited past it (its limit reaches the new time): a race
    // may reverse that step across the move. Only past every limit is the
    // system at rest with nothing of the instant able to move after it.
    if (late_ && (moved_on_ || latest_limit_ >= clock_ns)) {
      c_.limits[follower_.size()] = clock_ns;
      c_.in_step = 0;
      // A step that writes the clock (explorer.cpp).
      follower_.step_done(sim::sim_platform_t::installed()->move_footprint(), woken);
      c_.n_steps = static_cast<std::uint32_t>(follower_.size());
      return;
    }
    pause(result_t::jumped, clock_ns);
  }

  static control_t* control_of(const fcontext::transfer_t& t) noexcept {
    return static_cast<control_t*>(t.data);
  }

 private:
  // Back to the worker, which takes the state; this returns when some job
  // resumes from an image of it, `this` a fresh observer made for that job.
  void pause(result_t why, std::int64_t clock_ns) noexcept {
    c_.in_step = 0;
    c_.clock_ns = clock_ns;
    c_.result = why;
    sim::sim_platform_t::installed()->sort_queues();
    const fcontext::transfer_t t = fcontext::jump_fcontext(c_.worker_ctx, nullptr);
    control_of(t)->worker_ctx = t.fctx;
  }

  // A step job's choice: the only thread that can run, the job's thread at
  // its first point with two or more, and a pause at the next such point.
  std::uint8_t step_choose(thread_set_t enabled) noexcept {
    if (late_ && enabled == bit(sim::clock_move)) {
      // Nothing can run: the move ends the instant (clock_jumped), unless
      // the run ends first.
      c_.rest_move = 1;
      return sim::clock_move;
    }
    if (std::popcount(static_cast<unsigned>(enabled)) == 1) {
      return take(static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(enabled))),
                  enabled);
    }
    if (!taken_ && c_.first != no_thread) return take_first(enabled);
    c_.pause_enabled = enabled;
    c_.pause_starting = 0;
    const sim::sim_platform_t* const p = sim::sim_platform_t::installed();
    for (std::size_t u = 0; u < sim::clock_move; ++u) {
      if ((enabled & bit(u)) != 0 && p->next_kind(u) == concurrency::step_kind_t::thread_start) {
        c_.pause_starting |= bit(u);
      }
    }
    pause(result_t::paused, 0);
    // The fresh observer takes its job's thread from here.
    return std::launder(this)->take_first(enabled);
  }

  std::uint8_t take_first(thread_set_t enabled) noexcept {
    taken_ = true;
    const std::size_t t = c_.first;
    if (t >= max_threads || (enabled & bit(t)) == 0) {
      c_.result = result_t::diverged;
      return stop;
    }
    return take(t, enabled);
  }

  std::uint8_t take(std::size_t t, thread_set_t enabled) noexcept {
    if (c_.n_steps == max_steps) {
      c_.full = 1;
      c_.result = result_t::diverged;
      return stop;
    }
    step_t& e = c_.steps[c_.n_steps];
    e = step_t{};
    e.enabled = enabled;
    e.thread = static_cast<std::uint8_t>(t);
    c_.in_step = 1;
    c_.pending_thread = static_cast<std::uint8_t>(t);
    c_.pending_enabled = enabled;
    if (t == sim::clock_move) moved_on_ = true;
    return static_cast<std::uint8_t>(t);
  }

  void record_done(const footprint_t& touched, std::uint32_t woke) noexcept {
    step_t& e = c_.steps[c_.n_steps];
    e.touched = touched;
    e.woke = static_cast<thread_set_t>(woke & ~std::uint32_t{bit(e.thread)});
    ++c_.n_steps;
  }

  // With late threads: the limit of a thread's step (when it became ready,
  // plus the lateness), and whether a move of the clock is one of the
  // instant's steps (threads could run) or its end.
  void note_late_choice(int t, thread_set_t enabled) noexcept {
    if (t == sim::clock_move) {
      moved_on_ = enabled != bit(sim::clock_move);
      return;
    }
    const sim::sim_platform_t* const p = sim::sim_platform_t::installed();
    const std::int64_t limit =
        (p->ready_since(static_cast<std::size_t>(t)) - sim::sim_platform_t::origin).nanoseconds() +
        late_ns_;
    c_.limits[follower_.size()] = limit;
    latest_limit_ = std::max(latest_limit_, limit);
  }

  control_t& c_;
  const program_t& program_;
  bool late_;
  std::int64_t late_ns_;
  bool moved_on_ = false;
  bool taken_ = false;  // a step job: its thread taken
  std::int64_t latest_limit_ = std::numeric_limits<std::int64_t>::min();
  follower_t follower_;
};

// ------------------------------------------------------------- the handshake

// Jobs a worker holds at a time: while it runs one the next waits at hand,
// and results come back without the coordinator waking for each. On one
// processor the coordinator and a worker take turns: each turn a switch of
// processes and of what the caches hold, so a worker is given many (only
// the pages of the entries used are ever touched).
constexpr std::uint32_t queue_depth = 64;
// Jobs a worker is given before an idle one is woken.
constexpr std::uint32_t jobs_at_once = 8;
// How long the coordinator waits for its workers before it looks whether one died.
constexpr timespec look_again{.tv_sec = 0, .tv_nsec = 200'000'000};

// The states not yet explored, by the hash of their image: a table the
// coordinator writes and the workers read, so that a worker compares the
// state it took with the states of equal hash itself, next to its run. An
// entry once published keeps its slot until the jump's explorations end;
// the coordinator lays the table anew between jumps, when no run is out.
constexpr std::size_t table_size = 4096;  // a power of two; kept at most half full
struct table_entry_t {
  std::atomic<std::uint64_t> hash{0};
  std::atomic<std::uint32_t> slot{no_slot};
  std::atomic<std::uint32_t> used{0};  // published: set last
};

// What the coordinator and every worker share, besides the images.
struct hub_t {
  table_entry_t states[table_size];
  bell_t done;  // a worker finished a job, the workers started, or one died
  std::atomic<std::uint32_t> started{0};
  std::atomic<std::uint32_t> stop{0};
  std::atomic<std::uint32_t> died{0};
};

// One worker's memory shared with the coordinator: its queue of jobs (job k
// in entry[k % queue_depth], its result written back there), and the run in
// progress. In the worker it is mapped at one address, the same in every
// worker, so that what a run leaves in memory (pointers to its control
// block, to its observer) is the same whichever worker ran it.
struct block_t {
  bell_t jobs;                           // a job posted, or the stop
  std::atomic<std::uint32_t> posted{0};  // jobs posted so far
  std::atomic<std::uint32_t> finished{0};
  control_t entry[queue_depth];
  control_t control;
  alignas(64) unsigned char observer_room[sizeof(observer_t)];
};

[[nodiscard]] std::size_t block_size() noexcept {
  return (sizeof(block_t) + image_page - 1) / image_page * image_page;
}

// Blocks live in a file of memory whose pages read as zero until written,
// every member's initial value: not constructed, so that only the pages a
// run uses are ever touched.
[[nodiscard]] block_t* block_at(void* at) noexcept { return static_cast<block_t*>(at); }

void take_job(const control_t& from, control_t& c) noexcept {
  c.from = from.from;
  c.to = from.to;
  c.prefix_size = from.prefix_size;
  c.kind = from.kind;
  c.first = from.first;
  c.sleep_size = from.sleep_size;
  std::copy_n(from.sleep, from.sleep_size, c.sleep);
  std::copy_n(from.prefix, from.prefix_size, c.prefix);
}

void give_result(const control_t& c, control_t& to, bool late) noexcept {
  to.result = c.result;
  to.status = c.status;
  to.clock_ns = c.clock_ns;
  to.n_steps = c.n_steps;
  to.violated = c.violated;
  to.full = c.full;
  std::memcpy(to.message, c.message, sizeof to.message);
  to.out_size = c.out_size;
  to.out_full = c.out_full;
  to.same_as = c.same_as;
  to.pause_enabled = c.pause_enabled;
  to.pause_starting = c.pause_starting;
  to.rest_move = c.rest_move;
  to.races_found = c.races_found;
  to.n_races = c.n_races;
  if (c.races_found != 0) std::copy_n(c.races, c.n_races, to.races);
  std::memcpy(to.out, c.out, c.out_size);
  std::copy_n(c.steps, c.n_steps, to.steps);
  if (late) std::copy_n(c.limits, c.n_steps, to.limits);
}

// ------------------------------------------------------------- in the worker

struct worker_t {
  control_t* control = nullptr;
  const program_t* program = nullptr;
  sim::sim_platform_t* platform = nullptr;
};
worker_t the_worker;  // set before the snapshot, the same in every image

void worker_line(std::string_view line) noexcept {
  control_t& c = *the_worker.control;
  const std::size_t room = max_out - c.out_size;
  if (line.size() > room) {
    c.out_full = 1;
    return;
  }
  std::memcpy(c.out + c.out_size, line.data(), line.size());
  c.out_size += static_cast<std::uint32_t>(line.size());
}

// The scheduler's own fiber: runs the program from its start.
void driver_main(fcontext::transfer_t t) noexcept {
  observer_t::control_of(t)->worker_ctx = t.fctx;
  auto body = [] {
    if (the_worker.program->body != nullptr) {
      the_worker.program->body();
    } else {
      start_up();
    }
  };
  const sim::sim_outcome_t o = the_worker.platform->run(body);
  control_t& c = *the_worker.control;
  if (c.result == result_t::unset) {
    switch (o.end) {
      case sim::sim_end_t::span_over:
      case sim::sim_end_t::all_done:
        c.result = result_t::span_over;
        break;
      case sim::sim_end_t::deadlock:
        c.result = result_t::deadlock;
        break;
      case sim::sim_end_t::process_ended:
        c.result = result_t::ended;
        break;
      case sim::sim_end_t::stopped:
        c.result = result_t::diverged;
        break;
    }
  }
  c.status = o.status;
  if (c.result == result_t::ended && c.in_step != 0 && c.n_steps < max_steps) {
    step_t& last = c.steps[c.n_steps++];
    last.touched = ending_footprint;
    last.enabled = c.pending_enabled;
    last.woke = 0;
    last.thread = c.pending_thread;
    last.jumped = 0;
  }
  fcontext::jump_fcontext(c.worker_ctx, nullptr);
  std::abort();  // never resumed
}

// Takes what the run wrote on standard error: its last line into the
// message of a run that ended the program, the rest to the real standard error.
void pass_on_stderr(control_t& c, int real_err) noexcept {
  const off_t size = ::lseek(STDERR_FILENO, 0, SEEK_CUR);
  if (size <= 0) return;
  char text[4096];
  // The last of it: where the line that ended the program is.
  const auto whole = static_cast<std::size_t>(size);
  const std::size_t take = std::min(sizeof text, whole);
  const auto n = ::pread(STDERR_FILENO, text, take, static_cast<off_t>(whole - take));
  if (n > 0) {
    const std::string_view w(text, static_cast<std::size_t>(n));
    if (c.result == result_t::ended && c.violated == 0) {
      std::string_view last = w.substr(0, w.size() - (w.back() == '\n' ? 1 : 0));
      const std::size_t cut = last.rfind('\n');
      if (cut != std::string_view::npos) last = last.substr(cut + 1);
      std::snprintf(c.message, sizeof c.message, "%.*s", static_cast<int>(last.size()),
                    last.data());
    } else {
      // Passed on as it came; nothing to do if standard error is gone.
      [[maybe_unused]] const ssize_t passed = ::write(real_err, w.data(), w.size());
    }
  }
  [[maybe_unused]] const int cut_back = ::ftruncate(STDERR_FILENO, 0);
  (void)::lseek(STDERR_FILENO, 0, SEEK_SET);
}

// What the first worker process is given.
struct worker_setup_t {
  hub_t* hub = nullptr;
  image_t* slots = nullptr;
  page_pool_t* pool = nullptr;  // the images' pages
  int blocks_file = -1;         // every worker's block_t, one after the other
  void* window = nullptr;       // where each worker maps its own block (the first one's at first)
  unsigned workers = 1;
  bool spin = false;
  bool ring_each = true;  // the coordinator woken for each result, not only for the last
  const program_t* program = nullptr;
  time_span_t length;
  time_span_t late;
};

// The slot of a state in the table equal to `image`, or no_slot.
std::uint32_t same_in_table(const hub_t& hub, const image_t* slots, const image_t& image,
                            const bookkeeping_t& books, const page_pool_t& pool) noexcept {
  for (std::size_t i = image.hash & (table_size - 1);; i = (i + 1) & (table_size - 1)) {
    const table_entry_t& e = hub.states[i];
    if (e.used.load(std::memory_order_acquire) == 0) return no_slot;
    if (e.hash.load(std::memory_order_relaxed) != image.hash) continue;
    const std::uint32_t slot = e.slot.load(std::memory_order_relaxed);
    if (same_state(slots[slot], image, books, pool)) return slot;
  }
}

// Finds the races of the run in `c` from its job's branch point, next to the
// run, so that the coordinator need not; leaves races_found 0 if they do not
// fit. `room` is mapped after the snapshot: no image holds it.
void find_races_of(control_t& c, const race_room_t& room, bool late) noexcept {
  c.races_found = 0;
  const std::size_t n = c.n_steps;
  if (n == 0 || c.result == result_t::diverged || c.result == result_t::unset) return;
  const std::size_t from = c.prefix_size == 0 ? 0 : c.prefix_size - 1;
  if (from >= n) return;
  std::size_t count = 0;
  if (!find_races(c.steps, n, from, room.scratch(), c.races, max_races, count,
                  late ? c.limits : nullptr)) {
    return;
  }
  c.n_races = static_cast<std::uint32_t>(count);
  c.races_found = 1;
}

// Runs the jobs of one worker until the coordinator says stop.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one loop, kept whole
[[noreturn]] void serve(const worker_setup_t& w, block_t& b, state_memory_t& memory,
                        snapshot_t& base, const bookkeeping_t& books, unsigned char* driver_stack,
                        int real_err) noexcept {
  hub_t& hub = *w.hub;
  control_t& c = b.control;
  sim::sim_platform_t& platform = *the_worker.platform;
  auto* const driver_top = driver_stack + driver_stack_size;
  const bool late = w.late >= time_span_t::from_nanoseconds(0);
  byte_range_t dead[sim::sim_platform_t::max_threads + 1];
  const race_room_t races(max_steps);
  for (std::uint32_t k = 0;; ++k) {
    const auto ready = [&] {
      return b.posted.load(std::memory_order_acquire) != k ||
             hub.stop.load(std::memory_order_relaxed) != 0;
    };
    while (!b.jobs.wait(ready, nullptr, w.spin)) {
    }
    if (hub.stop.load(std::memory_order_relaxed) != 0) ::_exit(0);
    control_t& e = b.entry[k % queue_depth];
    take_job(e, c);
    void* resume = nullptr;
    if (c.from == no_slot) {
      base.restore();
      resume = fcontext::make_fcontext(driver_top, driver_stack_size, driver_main);
    } else {
      memory.put_back(w.slots[c.from]);
      resume = w.slots[c.from].resume;
    }
    c.result = result_t::unset;
    c.status = 0;
    c.n_steps = 0;
    c.violated = 0;
    c.full = 0;
    c.in_step = 0;
    c.message[0] = '\0';
    c.out_size = 0;
    c.out_full = 0;
    c.same_as = no_slot;
    c.pause_enabled = 0;
    c.rest_move = 0;
    ::new (b.observer_room) observer_t(c, *w.program, w.late);
    const fcontext::transfer_t back = fcontext::jump_fcontext(resume, &c);
    if (c.result == result_t::jumped || c.result == result_t::paused) {
      std::size_t n_dead = 0;
      for (std::size_t s = 0; s < sim::sim_platform_t::max_threads; ++s) {
        const auto d = platform.dead_stack(s);
        if (d.low < d.live) dead[n_dead++] = {d.low, d.live};
      }
      dead[n_dead++] = {driver_stack, static_cast<const unsigned char*>(back.fctx)};
      image_t& into = w.slots[c.to];
      memory.take(into, dead, n_dead);
      into.resume = back.fctx;
      if (c.result == result_t::jumped)
        c.same_as = same_in_table(hub, w.slots, into, books, *w.pool);
    }
    pass_on_stderr(c, real_err);
    if (c.kind == job_kind_t::tree_run) find_races_of(c, races, late);
    give_result(c, e, late);
    b.finished.store(k + 1, std::memory_order_release);
    // On one processor the coordinator could not run meanwhile anyway: it
    // is woken once the queue runs dry and takes every result at once.
    if (w.ring_each || b.posted.load(std::memory_order_acquire) == k + 1) hub.done.ring();
  }
}

// The first worker process: sets the program up, takes the snapshot, then
// forks the workers, each of which starts from that same memory (the
// snapshot's baseline is theirs too, so that an image taken in one is put
// back in another); it waits for them, and tells the coordinator if one dies.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one setup, kept whole
[[noreturn]] void worker_main(const worker_setup_t& w) noexcept {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  block_t& b = *block_at(w.window);
  control_t& c = b.control;
  the_worker.control = &c;
  the_worker.program = w.program;
  output::use_line_sink(worker_line);
  if (w.program->lateness != nullptr) w.program->lateness(w.late);
  static sim::sim_platform_t platform(
      sim::sim_options_t{.length = w.length,
                         .seed = 1,
                         .at_end = nullptr,
                         .observer = reinterpret_cast<observer_t*>(b.observer_room),
                         .late = w.late});
  the_worker.platform = &platform;
  void* const driver_stack = ::mmap(nullptr, driver_stack_size, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void* const scratch = ::mmap(nullptr, scratch_room, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (driver_stack == MAP_FAILED || scratch == MAP_FAILED) ::_exit(1);

  // What the scheduler keeps only to count, and its own stack, which holds
  // nothing the next steps read (its decisions live in the platform).
  const sim::sim_platform_t::bookkeeping_t counters = platform.counters();
  const sim::sim_platform_t::bookkeeping_t record = platform.step_record();
  const sim::sim_platform_t::bookkeeping_t last = platform.last_running();
  const sim::sim_platform_t::bookkeeping_t end = platform.last_end();
  const byte_range_t kernel = kernel_written_area();
  const auto kernel_size = static_cast<std::size_t>(kernel.end - kernel.begin);
  const std::pair<const void*, std::size_t> books[] = {{counters.begin, counters.size},
                                                       {record.begin, record.size},
                                                       {last.begin, last.size},
                                                       {end.begin, end.size},
                                                       {driver_stack, driver_stack_size},
                                                       // the worker's own system calls set it
                                                       {&errno, sizeof errno},
                                                       {kernel.begin, kernel_size}};
  bookkeeping_t bookkeeping;
  c.n_books = 0;
  for (const auto& [at, n] : books) {
    bookkeeping.add(at, n);
    c.books[c.n_books][0] = reinterpret_cast<std::uintptr_t>(at);
    c.books[c.n_books][1] = n;
    ++c.n_books;
  }
  const int real_err = ::dup(STDERR_FILENO);
  if (real_err < 0) ::_exit(1);

  snapshot_t base({{scratch, scratch_room}});
  if (state_memory_t::scratch_size(base) > scratch_room) ::_exit(1);
  state_memory_t memory(base, static_cast<unsigned char*>(scratch), bookkeeping, *w.pool);

  // Fork writes the child's thread id into its thread descriptor: covered
  // memory, but the first restore of each run puts the snapshot's back, so
  // every worker runs from the same bytes.
  std::vector<pid_t> workers(w.workers, -1);
  for (unsigned i = 0; i < w.workers; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const auto offset = static_cast<off_t>(block_size() * i);
      if (::mmap(w.window, block_size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                 w.blocks_file, offset) != w.window) {
        ::_exit(1);
      }
      // What the program writes on standard error goes to a file of memory
      // of this worker's own, read after each run: the line with which the
      // program ends itself is kept for the report, anything else passed on.
      const int err_file = ::memfd_create("railroad-explore-stderr", 0);
      if (err_file < 0 || ::dup2(err_file, STDERR_FILENO) < 0) ::_exit(1);
      // Writes are watched by the process that makes them: each worker
      // its own, if the kernel can (else restores and takes look at all).
      base.track_writes({{kernel.begin, kernel_size}});
      serve(w, *block_at(w.window), memory, base, bookkeeping,
            static_cast<unsigned char*>(driver_stack), real_err);
    }
    workers[i] = pid;
  }
  hub_t& hub = *w.hub;
  if (std::find(workers.begin(), workers.end(), -1) != workers.end()) {
    hub.died.store(1);
  } else {
    hub.started.store(1);
  }
  hub.done.ring();
  // Every worker ends when told to stop; one that ends otherwise (killed,
  // or a fault of its own) is told to the coordinator.
  for (unsigned left = 0; left < w.workers;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ++left;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      hub.died.store(1);
      hub.done.ring();
    }
  }
  ::_exit(0);
}

// ------------------------------------------------------------- the coordinator

constexpr std::uint64_t end_span = ~std::uint64_t{0};  // a run that reached the end of the span
constexpr std::uint64_t end_exit = end_span - 1;       // a run whose program ended itself

// Runs of one instant's tree in flight at most. The tree takes runs back in
// the order it handed them out, and hands out the next only once fewer than
// this many are out: its order of work, and so which runs it makes, depend
// on this number alone, never on how many workers run them or which
// finishes first.
constexpr std::size_t tree_window = 64;
// Slots kept free for the merges' checks.
constexpr std::size_t check_room = 6;
// Jobs per state at a jump past which the next jump's instants are
// explored as graphs (instants_t::by_cost).
constexpr std::uint64_t graph_from = 256;
// Steps of an instant's graph in flight at most: they are taken back in the
// order handed out, so this bounds only the slots they hold.
constexpr std::size_t step_window = 256;

// Where a run stands in the order of the exploration: the state it ran from,
// and its place in that state's tree. States, faults and merges are kept
// by the lowest, so that the report is the same whichever run came back first.
using order_t = std::pair<std::uint64_t, std::uint64_t>;

struct state_t {
  std::uint32_t slot = no_slot;
  std::int64_t clock_ns = 0;
  big_t classes;
  std::vector<std::uint8_t> choices;  // a schedule from the start that leads here
  // Found by the jumps being explored now: its number is not yet its own,
  // and the run it keeps (its image, its choices) is the lowest so far.
  bool fresh = false;
  order_t first;
};

constexpr std::uint32_t no_choice = std::numeric_limits<std::uint32_t>::max();

struct edge_t {
  std::uint64_t to = 0;
  // What the instant wrote: one text for all the edges that wrote it (the
  // first instant's many edges write a few long texts), kept by the
  // coordinator until the jump's nodes are updated (tree_texts_, graph_texts_).
  const std::string* chunk = nullptr;
  std::uint64_t runs = 0;
  std::vector<std::uint8_t> more;  // the choices of one of those runs
  // Or, where not no_choice, those choices as the instant's graph keeps
  // them (coordinator_t::choice_tree_, until the jump's nodes are updated):
  // read only for the few edges whose schedules are kept.
  std::uint32_t choice = no_choice;
};

struct member_t {
  std::uint64_t state = 0;
  std::string tail;       // written after the node's root
  std::uint32_t tag = 0;  // the outcome, once settled; 0: not yet
  big_t classes;
  // A schedule from the start that writes one of the node's roots, then the
  // tail, and reaches the state: kept only where the tables are checked.
  std::vector<std::uint8_t> path;
  // Or, where set, while the jump's nodes are updated: that schedule is
  // `after`'s, then the choices of `edge`; made only for the members kept
  // (most fold into another), by coordinator_t::settle_path.
  const member_t* after = nullptr;
  const edge_t* edge = nullptr;
};

// A group of paths written as root . tail: all the paths whose tables
// extend one root, none of the roots a prefix of another (see the docs).
struct node_t {
  std::vector<member_t> members;
  big_t count;       // roots with these members
  std::string root;  // kept while some outcome is not settled, where no reader reads it
  // The end check of the table, having read a root: the same verdicts for
  // every root of the node (its key is part of the node's). Shared, never
  // changed once made; null where the tables are not checked.
  std::shared_ptr<const table_checker_t> checker;
  std::string checker_key;
  // Where the program reads outcomes as tables are written: a reader that
  // has read one of the roots, kept while some outcome is not settled. Its
  // key stands for the roots in the node's: the readers of every root would
  // say the same of whatever follows. Shared, never changed once made.
  std::shared_ptr<const outcome_reader_t> reader;
};

// A run's result as the coordinator keeps it until its tree takes it back.
struct done_t {
  result_t result = result_t::unset;
  std::int32_t status = 0;
  std::int64_t clock_ns = 0;
  std::uint32_t n_steps = 0;
  std::uint8_t violated = 0;
  std::uint8_t full = 0;
  std::uint8_t out_full = 0;
  std::uint32_t same_as = no_slot;
  thread_set_t pause_enabled = 0;
  thread_set_t pause_starting = 0;
  bool rest_move = false;
  std::string message;
  std::string out;
  std::vector<step_t> steps;
  std::vector<std::int64_t> limits;
  bool races_found = false;
  std::vector<race_t> races;
};

// A run handed out by a tree.
struct flight_t {
  std::uint64_t job_id = 0;
  std::uint32_t from = no_slot;
  std::uint32_t to = no_slot;
  job_t job;
  job_kind_t kind = job_kind_t::tree_run;
  std::uint8_t first = no_thread;
  std::size_t point = 0;  // a step job's point in its level
  bool back = false;
  done_t run;
};

// The exploration of one state's instant.
struct instant_t {
  std::uint64_t state = 0;
  tree_t tree;
  std::deque<std::unique_ptr<flight_t>> flying;  // in the order handed out
  std::uint64_t taken_back = 0;
  // Runs and the choices of the first, by where they went and what they
  // wrote (its number in coordinator_t::tree_texts_).
  std::map<std::pair<std::uint64_t, std::uint32_t>,
           std::pair<std::uint64_t, std::vector<std::uint8_t>>>
      out;
};

// A table from 64-bit keys to nonzero 32-bit values, open addressed: the
// graph's look-ups (millions in the first instant) probe one array instead
// of chasing a node per entry. Values are nonzero; 0 marks a free entry.
class id_table_t {
 public:
  // The value of `key`, or 0.
  [[nodiscard]] std::uint32_t find(std::uint64_t key) const noexcept {
    if (entries_.empty()) return 0;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const entry_t& e = entries_[i];
      if (e.value == 0) return 0;
      if (e.key == key) return e.value;
    }
  }
  // The value of `key`, set to `value` (nonzero) where it had none: and
  // whether it was set.
  std::pair<std::uint32_t, bool> try_emplace(std::uint64_t key, std::uint32_t value) {
    assert(value != 0);
    if ((used_ + 1) * 2 > entries_.size()) grow();
    entry_t& e = entry_of(key);
    if (e.value != 0) return {e.value, false};
    e = entry_t{key, value};
    ++used_;
    return {value, true};
  }
  // Brings the entry where a look-up of `key` begins towards the cache.
  void prefetch(std::uint64_t key) const noexcept {
    if (!entries_.empty()) __builtin_prefetch(&entries_[home(key)]);
  }
  // Sets the value of `key` (nonzero), present or not.
  void assign(std::uint64_t key, std::uint32_t value) {
    assert(value != 0);
    if ((used_ + 1) * 2 > entries_.size()) grow();
    entry_t& e = entry_of(key);
    if (e.value == 0) ++used_;
    e = entry_t{key, value};
  }
  // Empties the table, keeping its room unless it was mostly free: a big
  // level or instant does not make every later one clear its room.
  void clear() noexcept {
    if (used_ == 0) return;
    if (used_ * 8 < entries_.size()) {
      entries_ = {};
      mask_ = 0;
      shift_ = 64;
    } else {
      std::fill(entries_.begin(), entries_.end(), entry_t{});
    }
    used_ = 0;
  }

 private:
  struct entry_t {
    std::uint64_t key = 0;
    std::uint32_t value = 0;
  };
  [[nodiscard]] std::size_t home(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  // The entry of `key`: its own, or the free one where it goes.
  [[nodiscard]] entry_t& entry_of(std::uint64_t key) noexcept {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      entry_t& e = entries_[i];
      if (e.value == 0 || e.key == key) return e;
    }
  }
  void grow() {
    std::vector<entry_t> old = std::move(entries_);
    const std::size_t size = old.empty() ? 1024 : old.size() * 2;
    entries_.assign(size, entry_t{});
    mask_ = size - 1;
    shift_ = 64 - std::countr_zero(size);
    for (const entry_t& e : old) {
      if (e.value != 0) entry_of(e.key) = e;
    }
  }
  std::vector<entry_t> entries_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t used_ = 0;
};

// Paths through an instant's graph that reach a point, all of which wrote
// the same so far (an entry of chunk_tree_) and met the same first
// violation (0: none): how many, and the choices of the first (an entry of
// choice_tree_).
struct path_t {
  std::uint32_t chunk = 0;
  std::uint32_t violation = 0;
  std::uint64_t count = 0;
  std::uint32_t choice = 0;
};
[[nodiscard]] bool key_less(const path_t& a, const path_t& b) noexcept {
  return a.chunk != b.chunk ? a.chunk < b.chunk : a.violation < b.violation;
}
[[nodiscard]] bool same_key(const path_t& a, const path_t& b) noexcept {
  return a.chunk == b.chunk && a.violation == b.violation;
}
// Where an instant ended and what it wrote.
struct end_key_t {
  std::uint64_t dest = 0;
  std::uint32_t chunk = 0;
  bool operator==(const end_key_t&) const = default;
};
// Entries numbered 0, 1, 2... as they are added (kept by the caller, in a
// vector), found by a 64-bit hash that several may share: the last added
// with a hash, then each one's predecessor with the same.
class hash_chains_t {
 public:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  // The last entry added with `hash`, or none.
  [[nodiscard]] std::uint32_t first(std::uint64_t hash) const noexcept {
    return less_one(last_.find(hash));
  }
  // The entry added before `at` with the same hash, or none.
  [[nodiscard]] std::uint32_t next(std::uint32_t at) const noexcept {
    return less_one(before_[at]);
  }
  // Adds the next entry (number size() before the call) with `hash`.
  void add(std::uint64_t hash) {
    before_.push_back(last_.find(hash));
    last_.assign(hash, static_cast<std::uint32_t>(before_.size()));
  }
  void clear() noexcept {
    last_.clear();
    before_.clear();
  }

 private:
  [[nodiscard]] static std::uint32_t less_one(std::uint32_t v) noexcept {
    return v == 0 ? none : v - 1;
  }
  id_table_t last_;                    // the last entry with a hash, plus one
  std::vector<std::uint32_t> before_;  // each entry's predecessor, plus one; 0: none
};

// The paths that ended alike, by where and what, in the order first
// reached: the first instant ends hundreds of thousands of ways, each
// looked up once per path that ends there. The open addressed index holds
// a part of each key's hash beside the entry's number, so that a look-up
// reads one entry of it and, only where the parts agree, the entry; the
// entries lie in blocks that never move as they grow (no copy of what was
// added, no room held twice).
class ends_t {
 public:
  struct entry_t {
    end_key_t key;
    path_t path;
  };
  // The paths that ended as `key`, `path` where none had: and whether they
  // were `path`.
  std::pair<path_t&, bool> try_emplace(const end_key_t& key, const path_t& path) {
    if ((size_ + 1) * 2 > index_.size()) grow();
    const std::uint64_t h = hash(key);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      place_t& e = index_[i];
      if (e.at == 0) {
        entry_t& added = append(entry_t{key, path});
        e = place_t{static_cast<std::uint32_t>(size_), check(h)};
        return {added.path, true};
      }
      if (e.check == check(h)) {
        entry_t& there = (*this)[e.at - 1];
        if (there.key == key) return {there.path, false};
      }
    }
  }
  // Brings the index's entry for `key` towards the cache: a look-up soon after
  // finds it there.
  void prefetch(const end_key_t& key) const noexcept {
    if (!index_.empty()) __builtin_prefetch(&index_[home(hash(key))]);
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Calls each(entry) in the order they were added.
  template <class Each>
  void for_each(const Each& each) const {
    for (std::size_t k = 0; k < size_; ++k) each((*this)[k]);
  }

 private:
  static constexpr std::size_t block_bits = 14;
  static constexpr std::size_t block_size = std::size_t{1} << block_bits;
  struct place_t {
    std::uint32_t at = 0;     // the entry's number plus one; 0: free
    std::uint32_t check = 0;  // of the key's hash, bits the home does not use
  };
  [[nodiscard]] static std::uint64_t hash(const end_key_t& key) noexcept {
    return (key.dest * 0x9e3779b97f4a7c15ULL ^ key.chunk) * 0x9e3779b97f4a7c15ULL;
  }
  [[nodiscard]] std::size_t home(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>(h >> shift_);
  }
  [[nodiscard]] static std::uint32_t check(std::uint64_t h) noexcept {
    return static_cast<std::uint32_t>(h);
  }
  [[nodiscard]] entry_t& operator[](std::size_t k) noexcept {
    return blocks_[k >> block_bits][k & (block_size - 1)];
  }
  [[nodiscard]] const entry_t& operator[](std::size_t k) const noexcept {
    return blocks_[k >> block_bits][k & (block_size - 1)];
  }
  entry_t& append(const entry_t& e) {
    if ((size_ & (block_size - 1)) == 0) {
      blocks_.push_back(std::make_unique_for_overwrite<entry_t[]>(block_size));
    }
    entry_t& at = (*this)[size_++];
    at = e;
    return at;
  }
  void grow() {
    const std::size_t size = index_.empty() ? 64 : index_.size() * 2;
    index_.assign(size, place_t{});
    mask_ = size - 1;
    shift_ = 64 - std::countr_zero(size);
    for (std::size_t k = 0; k < size_; ++k) {
      const std::uint64_t h = hash((*this)[k].key);
      std::size_t i = home(h);
      while (index_[i].at != 0) i = (i + 1) & mask_;
      index_[i] = place_t{static_cast<std::uint32_t>(k + 1), check(h)};
    }
  }
  std::vector<std::unique_ptr<entry_t[]>> blocks_;  // NOLINT(*-avoid-c-arrays): blocks
  std::size_t size_ = 0;
  std::vector<place_t> index_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

// A thread's next step from a point, as some step of the graph took it.
struct known_t {
  footprint_t next;
  thread_set_t woke = 0;
  std::uint8_t thread = 0;
};

// A point of an instant's graph: a state where two threads or more can run,
// with its sleep set; or a state at rest, where the instant begins.
struct point_t {
  std::uint64_t origin = 0;  // the state at rest the instant began from
  std::uint32_t slot = no_slot;
  bool rest = false;  // its slot is the state at rest's own
  thread_set_t enabled = 0;
  thread_set_t starting = 0;     // of them, those that have not run yet
  std::vector<sleeper_t> sleep;  // by thread
  // The threads whose steps from here were taken back, in order, with their
  // steps' footprints: asleep in the later siblings' points.
  std::vector<known_t> taken;
  // Next steps of threads known where the point was reached from: a step
  // that touches nothing and wakes no one is the only one taken here.
  std::vector<known_t> known;
  std::vector<path_t> paths;  // sorted by what they wrote, then the violation
  std::size_t left = 0;       // steps from here not yet taken back
  // The steps taken here are tried one at a time, each as the only one
  // from here: kept alone if it touches nothing, or nothing that another
  // thread's step in this instant touches (apart); else the next is tried,
  // and where none is left the other threads' steps are taken after them.
  bool guessed = false;
  bool more = false;                  // the guesses failed: the other steps wait for the next round
  std::uint8_t next_try = no_thread;  // the thread tried alone in the next round
  // The choices of steps taken as the only ones that led here, to be
  // watched in every step from here (coordinator_t::apart_), sorted.
  std::vector<std::uint32_t> guards;
};

// A fault found by a run, kept until the jump's explorations end.
struct found_run_t {
  order_t order;
  found_t found;
};

// A merge to check: the state, and the slot of the other run's image.
struct merge_t {
  order_t order;
  std::uint64_t state = 0;
  std::uint32_t slot = no_slot;
};

// The coordinator's view of one worker.
struct worker_view_t {
  block_t* block = nullptr;
  std::uint32_t posted = 0;
  std::uint32_t rung = 0;  // posted when the worker was last rung
  std::uint32_t collected = 0;
  flight_t* at[queue_depth] = {};
};

// Thrown by coordinator_t::run where the graph of the instants of a jump
// took steps alone and a run ended the program: the exploration starts
// again, taking no step alone at that jump (explore_states).
struct take_nothing_alone_t {
  std::uint64_t instant = 0;  // stateful_report_t::instants at that jump
};

class coordinator_t {
 public:
  // `nothing_alone`: the jumps (by number) whose graphs take no step alone.
  coordinator_t(const stateful_options_t& o, const std::set<std::uint64_t>& nothing_alone)
      : options_(o),
        workers_(o.jobs != 0 ? o.jobs : usable_cores()),
        nothing_alone_(nothing_alone) {}
  ~coordinator_t() { stop_workers(); }
  coordinator_t(const coordinator_t&) = delete;
  coordinator_t& operator=(const coordinator_t&) = delete;

  stateful_report_t run();

 private:
  void start_workers();
  void stop_workers() noexcept;
  // Hands out what waits to the workers with room; takes back what they
  // finished, waiting for something if `wait`; false if nothing is out.
  void post();
  bool collect(bool wait);
  done_t run_now(std::uint32_t from, std::uint32_t to, const job_t& job);
  void explore_jump(const std::vector<std::uint64_t>& now,
                    std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges);
  // Moves the exploration on as far as it goes without waiting; whether it ended.
  bool advance(instant_t& e);
  void take_back(instant_t& e, flight_t& f);
  // Where a run that did not come to rest went: the end of the span, or
  // the program's end with its status (its last line kept, the lowest
  // run's, for the report).
  std::uint64_t end_of(const done_t& c, const order_t& order);
  // The state at rest a run reached, its image in slot `to`: one found
  // already (the slot freed or kept for a merge's check), or a new one.
  std::uint64_t rest_state(const done_t& c, std::uint32_t to, const order_t& order,
                           const std::vector<std::uint8_t>& choices);
  // Every state's instant at once, as a graph of states merged inside the
  // instant too, level by level (docs/explorer.md).
  void explore_graph(const std::vector<std::uint64_t>& now,
                     std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges);
  struct level_t;
  void take_step(level_t& l, flight_t& f);
  void run_steps(level_t& l, const std::vector<std::pair<std::size_t, std::uint8_t>>& todo);
  [[nodiscard]] std::uint32_t piece_id(const std::string& piece);
  [[nodiscard]] std::uint32_t extend_chunk(std::uint32_t chunk, std::uint32_t piece);
  [[nodiscard]] static std::uint64_t chunk_key(std::uint32_t chunk, std::uint32_t piece) noexcept {
    return std::uint64_t{chunk} << 32 | piece;
  }
  [[nodiscard]] std::string chunk_text(std::uint32_t chunk) const;
  [[nodiscard]] std::vector<std::uint8_t> choices_of(std::uint32_t choice) const;
  void end_jump(std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges);
  void note_found(const order_t& order, result_t how, const state_t& s,
                  const std::vector<std::uint8_t>& more, const char* message);
  void note_merge(const order_t& order, std::uint64_t state, std::uint32_t slot);
  void found(found_t f);
  void update_nodes(const std::unordered_set<std::uint64_t>& done,
                    const std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges);
  // The checker of `parent` having read `text` too; a table fault found
  // on the way is reported with `path`.
  void read_on(const node_t& parent, std::string_view text, member_t& first, node_t& into);
  void settle_path(member_t& m) const;
  void table_fault(const std::string& why, const std::vector<std::uint8_t>& path);
  std::uint32_t tag_of(std::string_view text, bool at_end);
  // The outcome of the tables of `n` that end with `tail`, at the end.
  std::uint32_t end_tag(const node_t& n, const std::string& tail);
  // The tag of an outcome the program wrote.
  std::uint32_t tag_named(const char* outcome);
  void check_merge(std::uint32_t a, std::uint32_t b);
  void free_slot(std::uint32_t slot) { free_slots_.push_back(slot); }
  // Frees a slot no state keeps; one in the states' table only once the
  // table is laid anew (workers may be comparing with it until then).
  void release(std::uint32_t slot) {
    if (table_owner_.contains(slot)) {
      retired_.push_back(slot);
    } else {
      free_slot(slot);
    }
  }
  // What the runs of this jump's trees wrote, each distinct text once: many
  // runs of an instant write the same, from one state or another.
  [[nodiscard]] std::uint32_t tree_text(const std::string& text);
  std::deque<std::string> tree_texts_;  // a deque: the edges' pointers stay valid
  std::unordered_map<std::string_view, std::uint32_t> tree_text_ids_;
  // What the paths of this jump's graph that ended wrote, by chunk.
  std::deque<std::string> graph_texts_;
  // On a terminal: the simulated time of the jump being explored, its
  // states, and the runs and steps so far; at most once a second unless `now`.
  void show_progress(bool now);
  std::int64_t progress_ns_ = 0;
  std::size_t progress_states_ = 1;
  std::chrono::steady_clock::time_point progress_shown_{};
  // Puts a state found into the states' table; lays the table anew.
  void publish(std::uint64_t hash, std::uint32_t slot, std::uint64_t state);
  void lay_table();
  // Gives the tree a run of an instant back (with late threads, its races
  // found with the steps' limits).
  void complete_run(tree_t& tree, const flight_t& f, run_end_t end);

  const stateful_options_t& options_;
  const unsigned workers_;
  const std::set<std::uint64_t>& nothing_alone_;
  // This jump's graph took a step alone; a run of it ended the program.
  bool took_alone_ = false;
  bool ended_in_graph_ = false;
  // In the instant's graph: all that each thread's steps touched so far, by
  // thread, learnt from the first run and every exploration of the instant
  // (explore_graph): who will most likely touch what.
  std::array<footprint_t, max_threads> seen_{};
  std::array<footprint_t, max_threads> seen_before_{};  // as this exploration began
  // Groups of threads whose steps were taken as the only ones at a point,
  // and what those steps touch: a later step from there of a thread
  // outside the group that touches it proves the choice wrong.
  struct apart_t {
    thread_set_t threads = 0;
    footprint_t touched;
  };
  std::vector<apart_t> apart_;
  bool apart_failed_ = false;
  std::uint64_t apart_wrong_ = 0;  // the objects of the steps proved not apart
  // Objects whose steps are not taken alone for being apart, in this
  // instant's next exploration; none at all once it has been explored
  // again too often.
  std::uint64_t banned_ = 0;
  bool apart_allowed_ = true;
  std::uint64_t apart_retries_ = 0;  // instants' graphs explored again for it
  // The threads that can run at `p`, outside `group`, that touched in this
  // instant something `f` touches.
  [[nodiscard]] thread_set_t met_by(const point_t& p, thread_set_t group,
                                    const footprint_t& f) const noexcept;
  // Whether steps that touch `f` may be taken alone at all: they do not end
  // the run and touch nothing proved not apart in this instant.
  [[nodiscard]] bool may_be_alone(const footprint_t& f) const noexcept;
  // Whether a step of `thread` at `p` that touches `f` and wakes `woke`
  // touches nothing that another thread that can run there touched in this
  // instant.
  [[nodiscard]] bool may_stand_apart(const point_t& p, std::size_t thread, const footprint_t& f,
                                     thread_set_t woke) const noexcept;
  // Whether the step of `thread` taken at `p`, with the steps known there
  // (taken, or of threads asleep) that it is not apart from, touches
  // nothing that another thread that can run there touched in this
  // instant: the group and what its steps touch; else, the threads awake
  // there whose steps were not taken that did (none: the group cannot be
  // apart as it is).
  [[nodiscard]] bool stand_apart(const point_t& p, std::uint8_t thread, thread_set_t& group,
                                 footprint_t& touched, thread_set_t& blockers) const noexcept;
  // At a point: the threads awake there whose steps from it were not taken;
  // the one to try alone next (no_thread: none): one that has not run yet,
  // else the lowest whose step is not known to touch what another's did.
  [[nodiscard]] static thread_set_t untaken(const point_t& p) noexcept;
  [[nodiscard]] std::uint8_t next_try(const point_t& p) const noexcept;
  // What exploring an instant's graph changes, kept to explore it again.
  struct saved_t {
    stateful_report_t report;
    big_t deadlock_classes;
    std::uint64_t next_id = 0;
    std::vector<std::uint32_t> free_slots;
    std::vector<std::pair<std::uint64_t, big_t>> classes;
  };
  void explore_graph_once(const std::vector<std::uint64_t>& now,
                          std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges);
  void restore(const saved_t& saved);
  stateful_report_t report_;
  hub_t* hub_ = nullptr;
  image_t* slots_ = nullptr;
  page_pool_t* pool_ = nullptr;
  std::size_t shared_size_ = 0;
  void* shared_ = nullptr;
  void* blocks_ = nullptr;
  std::size_t blocks_size_ = 0;
  int blocks_file_ = -1;
  pid_t zygote_ = -1;
  bool spin_ = false;
  std::vector<worker_view_t> views_;
  std::deque<flight_t*> unposted_;
  std::size_t out_at_workers_ = 0;
  bookkeeping_t books_;

  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<std::uint64_t, state_t> states_;
  std::map<std::int64_t, std::vector<std::uint64_t>> frontier_;
  std::unordered_multimap<std::uint64_t, std::uint64_t> by_hash_;  // states not yet explored
  std::uint64_t next_id_ = 1;
  std::uint64_t jump_first_id_ = 1;  // the first number of the states found by this jump
  std::vector<found_run_t> found_now_;
  std::unordered_map<std::uint32_t, std::uint64_t> table_owner_;  // by slot in the table
  std::vector<std::uint32_t> retired_;  // slots of the table no state keeps now
  std::vector<merge_t> merges_now_;
  order_t ended_order_{};
  std::string ended_now_;
  std::unordered_map<std::string, node_t> nodes_;
  // Of this jump's many edges out of one state (sort_edges): each edge's
  // place among their distinct texts.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> chunk_ranks_;
  std::vector<std::string> tag_names_{""};
  // Scratch for the races of late runs, kept between runs.
  std::vector<vector_clock_t> race_clocks_;
  std::vector<vector_clock_t::count_t> race_local_;
  std::vector<std::uint32_t> race_later_;
  std::vector<race_t> races_;
  std::map<std::string, std::uint32_t> tag_ids_;
  big_t deadlock_classes_;
  std::vector<std::uint64_t> states_after_;
  // The instant's graph: what paths wrote (piece, after the parent's) and
  // chose (thread, after the parent's), as trees; the violations' messages.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chunk_tree_;  // parent, piece
  id_table_t chunk_ids_;                                             // by parent << 32 | piece
  std::vector<std::string> pieces_;
  std::unordered_map<std::string, std::uint32_t> piece_ids_;
  std::vector<path_t> grown_;
  std::vector<path_t> merged_;
  std::vector<std::uint32_t> guards_;  // a step's guards where it adds one
  // A deque: it grows by millions in the first instant, never copied.
  std::deque<std::pair<std::uint32_t, std::uint8_t>> choice_tree_;
  std::vector<std::string> messages_;
  std::map<std::string, std::uint32_t> message_ids_;
  // What the instants of one jump reached: by state at rest, by the end and
  // what was written.
  std::unordered_map<std::uint64_t, ends_t> outs_;
  std::unordered_map<std::uint64_t, std::uint64_t> ends_seen_;  // by state at rest
};

void coordinator_t::start_workers() {
  const std::size_t hub_room = (sizeof(hub_t) + image_page - 1) / image_page * image_page;
  const std::size_t slots_room =
      (slot_count * sizeof(image_t) + image_page - 1) / image_page * image_page;
  shared_size_ = slots_room + hub_room + page_pool_t::bytes_for(pool_pages);
  shared_ = ::mmap(nullptr, shared_size_, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shared_ == MAP_FAILED) {
    shared_ = nullptr;
    throw std::runtime_error("no shared memory for the workers");
  }
  auto* base = static_cast<unsigned char*>(shared_);
  slots_ = reinterpret_cast<image_t*>(base);
  hub_ = ::new (base + slots_room) hub_t();
  pool_ = page_pool_t::lay_out(base + slots_room + hub_room, pool_pages);

  blocks_file_ = ::memfd_create("railroad-explore-workers", 0);
  blocks_size_ = block_size() * workers_;
  if (blocks_file_ < 0 || ::ftruncate(blocks_file_, static_cast<off_t>(blocks_size_)) != 0) {
    throw std::runtime_error("no shared memory for the workers");
  }
  blocks_ = ::mmap(nullptr, blocks_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                   blocks_file_, 0);
  // The first worker's block once more: where each worker maps its own.
  void* const window = ::mmap(nullptr, block_size(), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_NORESERVE, blocks_file_, 0);
  if (blocks_ == MAP_FAILED || window == MAP_FAILED) {
    if (blocks_ == MAP_FAILED) blocks_ = nullptr;
    throw std::runtime_error("no shared memory for the workers");
  }
  // A wait spins a few tens of microseconds before it sleeps: the day's
  // thousands of instants of a few jobs each are handed over and back in
  // that time, where waking a sleeping processor takes longer (the whole
  // day at every core here: 1.6 s spinning, 3.0 s not; under a full load of
  // other work 3.9 s and 7.0 s). Not on one processor, which the
  // coordinator and a worker share by turns, nor with more workers than
  // processors.
  const unsigned cores = usable_cores();
  spin_ = cores >= 2 && workers_ <= cores;
  const worker_setup_t setup{.hub = hub_,
                             .slots = slots_,
                             .pool = pool_,
                             .blocks_file = blocks_file_,
                             .window = window,
                             .workers = workers_,
                             .spin = spin_,
                             .ring_each = cores > 1,
                             .program = &options_.program,
                             .length = options_.length,
                             .late = options_.late};
  std::fflush(nullptr);
  zygote_ = ::fork();
  if (zygote_ < 0) throw std::runtime_error("cannot fork the workers");
  if (zygote_ == 0) worker_main(setup);
  ::munmap(window, block_size());
  // The graph's tables are made and dropped level by level and jump by
  // jump: the allocator keeps what they free instead of giving it back, so
  // that the next ones reuse pages instead of taking faults on new ones
  // (the workers, forked already, keep their own allocator as it was).
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // NOLINT(concurrency-mt-unsafe): takes its own lock
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);   // NOLINT(concurrency-mt-unsafe)
  // Only now: the workers start from this process's memory, which must not
  // depend on how many there are.
  views_.resize(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    views_[i].block = block_at(static_cast<unsigned char*>(blocks_) + block_size() * i);
  }
  const auto started = [this] { return hub_->started.load() != 0 || hub_->died.load() != 0; };
  while (!hub_->done.wait(started, &look_again)) {
    int status = 0;
    if (::waitpid(zygote_, &status, WNOHANG) == zygote_) {
      zygote_ = -1;
      throw std::runtime_error("the workers did not start");
    }
  }
  if (hub_->died.load() != 0) throw std::runtime_error("the workers did not start");
  const control_t& first = views_[0].block->control;
  for (std::uint32_t i = 0; i < first.n_books; ++i) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the workers' addresses, the same here
    books_.add(reinterpret_cast<const void*>(first.books[i][0]), first.books[i][1]);
  }
  for (std::uint32_t i = slot_count; i-- > 0;) free_slots_.push_back(i);
}

void coordinator_t::stop_workers() noexcept {
  if (zygote_ > 0) {
    hub_->stop.store(1);
    for (worker_view_t& v : views_) v.block->jobs.ring();
    int status = 0;
    ::waitpid(zygote_, &status, 0);
    zygote_ = -1;
  }
  if (blocks_ != nullptr) ::munmap(blocks_, blocks_size_);
  blocks_ = nullptr;
  if (blocks_file_ >= 0) ::close(blocks_file_);
  blocks_file_ = -1;
  if (shared_ != nullptr) ::munmap(shared_, shared_size_);
  shared_ = nullptr;
}

void coordinator_t::post() {
  while (!unposted_.empty()) {
    // The worker with the fewest jobs waiting, but one given a few already
    // before an idle one: a few jobs (most instants of the day have a
    // handful) wake one worker, not as many as there are jobs, and run
    // where the pages they read are mapped and cached.
    worker_view_t* best = nullptr;
    const auto rank = [](const worker_view_t& v) {
      const std::uint32_t waiting = v.posted - v.collected;
      if (waiting == 0) return jobs_at_once;
      return waiting < jobs_at_once ? waiting : waiting + 1;
    };
    for (worker_view_t& v : views_) {
      if (v.posted - v.collected >= queue_depth) continue;
      if (best == nullptr || rank(v) < rank(*best)) best = &v;
    }
    if (best == nullptr) break;
    flight_t& f = *unposted_.front();
    unposted_.pop_front();
    control_t& e = best->block->entry[best->posted % queue_depth];
    if (f.job.prefix.size() > max_steps) {
      throw std::runtime_error("a job longer than an instant holds");
    }
    e.from = f.from;
    e.to = f.to;
    e.kind = f.kind;
    e.first = f.first;
    e.prefix_size = static_cast<std::uint32_t>(f.job.prefix.size());
    std::copy(f.job.prefix.begin(), f.job.prefix.end(), e.prefix);
    e.sleep_size = static_cast<std::uint32_t>(f.job.sleep.size());
    std::copy(f.job.sleep.begin(), f.job.sleep.end(), e.sleep);
    best->at[best->posted % queue_depth] = &f;
    ++best->posted;
    ++out_at_workers_;
    best->block->posted.store(best->posted, std::memory_order_release);
  }
  // One ring for all a worker was given: on one processor the worker,
  // woken, could take the processor before the rest was posted.
  for (worker_view_t& v : views_) {
    if (v.rung == v.posted) continue;
    v.rung = v.posted;
    v.block->jobs.ring();
  }
}

bool coordinator_t::collect(bool wait) {
  const bool late = options_.late >= time_span_t::from_nanoseconds(0);
  const auto ready = [this] {
    return hub_->died.load(std::memory_order_relaxed) != 0 ||
           std::ranges::any_of(views_, [](const worker_view_t& v) {
             return v.block->finished.load(std::memory_order_acquire) != v.collected;
           });
  };
  if (out_at_workers_ == 0) return false;
  if (wait) {
    while (!hub_->done.wait(ready, &look_again, spin_)) {
      int status = 0;
      if (::waitpid(zygote_, &status, WNOHANG) == zygote_) {
        zygote_ = -1;
        throw std::runtime_error("the worker died");
      }
    }
  }
  if (hub_->died.load() != 0) throw std::runtime_error("the worker died");
  for (worker_view_t& v : views_) {
    const std::uint32_t finished = v.block->finished.load(std::memory_order_acquire);
    for (; v.collected != finished; ++v.collected) {
      const control_t& c = v.block->entry[v.collected % queue_depth];
      flight_t& f = *v.at[v.collected % queue_depth];
      done_t& d = f.run;
      d.result = c.result;
      d.status = c.status;
      d.clock_ns = c.clock_ns;
      d.n_steps = std::min<std::uint32_t>(c.n_steps, max_steps);
      d.violated = c.violated;
      d.full = c.full;
      d.out_full = c.out_full;
      d.same_as = c.same_as;
      d.pause_enabled = c.pause_enabled;
      d.pause_starting = c.pause_starting;
      d.rest_move = c.rest_move != 0;
      d.message.assign(c.message, ::strnlen(c.message, sizeof c.message));
      d.out.assign(c.out, std::min<std::size_t>(c.out_size, max_out));
      d.steps.assign(c.steps, c.steps + d.n_steps);
      if (late) d.limits.assign(c.limits, c.limits + d.n_steps);
      d.races_found = c.races_found != 0;
      if (d.races_found)
        d.races.assign(c.races, c.races + std::min<std::size_t>(c.n_races, max_races));
      f.back = true;
      --out_at_workers_;
    }
  }
  return true;
}

done_t coordinator_t::run_now(std::uint32_t from, std::uint32_t to, const job_t& job) {
  flight_t f;
  f.from = from;
  f.to = to;
  f.job = job;
  unposted_.push_back(&f);
  post();
  while (!f.back) collect(true);
  return std::move(f.run);
}

// Follows the two states of a merge on, instant by instant, each time
// taking the lowest runnable thread, to the end of the span: they must write
// the same lines, end alike and reach equal states at every jump.
void coordinator_t::check_merge(std::uint32_t a, std::uint32_t b) {
  if (free_slots_.size() < check_room) throw std::runtime_error("no slots left to check a merge");
  // Slots of our own for the way on, two per side, used in turn.
  const std::uint32_t own[2][2] = {{free_slots_[0], free_slots_[1]},
                                   {free_slots_[2], free_slots_[3]}};
  std::uint32_t at[2] = {a, b};
  const job_t lowest;
  for (std::uint64_t instant = 0;; ++instant) {
    std::string out[2];
    result_t how[2] = {result_t::unset, result_t::unset};
    std::int64_t clock[2] = {0, 0};
    std::uint32_t next[2] = {no_slot, no_slot};
    for (int side = 0; side < 2; ++side) {
      next[side] = own[side][instant % 2];
      done_t d = run_now(at[side], next[side], lowest);
      out[side] = std::move(d.out);
      how[side] = d.result;
      clock[side] = d.clock_ns;
    }
    const auto apart = [&](const std::string& why) {
      report_.merge_error = why + " at " + std::to_string(static_cast<double>(clock[0]) / 1e9) +
                            " s, after " + std::to_string(instant + 1) + " instants";
    };
    if (out[0] != out[1]) return apart("they wrote different lines");
    if (how[0] != how[1] || clock[0] != clock[1]) return apart("they ended differently");
    if (how[0] != result_t::jumped) break;
    if (!same_state(slots_[next[0]], slots_[next[1]], books_, *pool_)) {
      return apart("they reached different states");
    }
    at[0] = next[0];
    at[1] = next[1];
  }
  ++report_.merges_checked;
}

void coordinator_t::complete_run(tree_t& tree, const flight_t& f, run_end_t end) {
  const done_t& c = f.run;
  if (c.races_found) {
    tree.complete(f.job_id, c.steps.data(), c.n_steps, end, c.races.data(), c.races.size());
    return;
  }
  if (options_.late < time_span_t::from_nanoseconds(0) || c.n_steps == 0) {
    tree.complete(f.job_id, c.steps.data(), c.n_steps, end);
    return;
  }
  // With late threads the races are found here, with each step's limit, so
  // that those the clock cannot reverse are left out (dpor.hpp).
  const std::size_t n = c.n_steps;
  race_clocks_.resize(std::max(race_clocks_.size(), n));
  race_local_.resize(std::max(race_local_.size(), n));
  race_later_.resize(std::max(race_later_.size(), n));
  if (races_.empty()) races_.resize(256);
  const std::size_t prefix_size = f.job.prefix.size();
  const std::size_t from = prefix_size == 0 ? 0 : prefix_size - 1;
  std::size_t count = 0;
  while (!find_races(c.steps.data(), n, from,
                     {race_clocks_.data(), race_local_.data(), race_later_.data(), n},
                     races_.data(), races_.size(), count, c.limits.data())) {
    races_.resize(races_.size() * 2);
  }
  tree.complete(f.job_id, c.steps.data(), n, end, races_.data(), count);
}

std::uint32_t coordinator_t::tag_of(std::string_view text, bool at_end) {
  if (options_.program.outcome == nullptr) return 0;
  if (!at_end && options_.outcome_settled != nullptr && !options_.outcome_settled(text)) return 0;
  char out[64] = {};
  options_.program.outcome(text, out, sizeof out);
  return tag_named(out);
}

std::uint32_t coordinator_t::end_tag(const node_t& n, const std::string& tail) {
  if (n.reader == nullptr) return tag_of(n.root + tail, true);
  const std::unique_ptr<outcome_reader_t> r = n.reader->copy();
  r->take(tail);
  char out[64] = {};
  r->outcome(out, sizeof out);
  return tag_named(out);
}

std::uint32_t coordinator_t::tag_named(const char* outcome) {
  const std::string name(outcome);
  const auto [it, added] =
      tag_ids_.try_emplace(name, static_cast<std::uint32_t>(tag_names_.size()));
  if (added) tag_names_.push_back(name);
  return it->second;
}

void coordinator_t::table_fault(const std::string& why, const std::vector<std::uint8_t>& path) {
  ++report_.table_faults;
  found_t f;
  f.end = run_end_t::violation;
  f.message = "the table is not well formed: " + why;
  f.schedule.choices = path;
  found(std::move(f));
}

void coordinator_t::settle_path(member_t& m) const {
  if (m.edge == nullptr) return;
  m.path = m.after->path;
  if (m.edge->choice == no_choice) {
    m.path.insert(m.path.end(), m.edge->more.begin(), m.edge->more.end());
  } else {
    const std::vector<std::uint8_t> more = choices_of(m.edge->choice);
    m.path.insert(m.path.end(), more.begin(), more.end());
  }
  m.after = nullptr;
  m.edge = nullptr;
}

void coordinator_t::read_on(const node_t& parent, std::string_view text, member_t& first,
                            node_t& into) {
  if (parent.checker == nullptr || text.empty()) {
    into.checker = parent.checker;
    into.checker_key = parent.checker_key;
    return;
  }
  std::unique_ptr<table_checker_t> c = parent.checker->copy();
  if (!c->take(text)) {
    // Reported once: every table of the node is wrong, nothing more to check.
    settle_path(first);
    table_fault(c->why(), first.path);
    into.checker_key = "\x01";
    return;
  }
  into.checker_key = '\0' + c->key();
  into.checker = std::move(c);
}

// Lists a fault, up to max_reported of each kind (deadlocks, the others).
void coordinator_t::found(found_t f) {
  const bool dl = f.end == run_end_t::deadlock;
  std::size_t same = 0;
  for (const found_t& g : report_.found) same += (g.end == run_end_t::deadlock) == dl ? 1 : 0;
  if (same >= options_.max_reported) return;
  report_.found.push_back(std::move(f));
}

// Keeps a fault found by a run until the jump ends: of each kind the lowest
// in the order of the exploration, as many as can be listed.
void coordinator_t::note_found(const order_t& order, result_t how, const state_t& s,
                               const std::vector<std::uint8_t>& more, const char* message) {
  const bool dl = how == result_t::deadlock;
  std::size_t same = 0;
  auto highest = found_now_.end();
  for (auto it = found_now_.begin(); it != found_now_.end(); ++it) {
    if ((it->found.end == run_end_t::deadlock) != dl) continue;
    ++same;
    if (highest == found_now_.end() || highest->order < it->order) highest = it;
  }
  if (same >= options_.max_reported) {
    if (highest == found_now_.end() || !(order < highest->order)) return;
    found_now_.erase(highest);
  }
  found_run_t r;
  r.order = order;
  r.found.end = dl ? run_end_t::deadlock : run_end_t::violation;
  r.found.message = message;
  r.found.schedule.choices = s.choices;
  r.found.schedule.choices.insert(r.found.schedule.choices.end(), more.begin(), more.end());
  if (options_.late >= time_span_t::from_nanoseconds(0)) r.found.schedule.late = options_.late;
  found_now_.push_back(std::move(r));
}

// Keeps a merge to check until the jump ends: the lowest in the order of
// the exploration, as many as are still to be checked; frees the slot of
// any other.
void coordinator_t::note_merge(const order_t& order, std::uint64_t state, std::uint32_t slot) {
  if (slot == no_slot) return;
  const std::uint64_t wanted =
      report_.merge_error.empty() && report_.merges_checked < options_.check_merges
          ? options_.check_merges - report_.merges_checked
          : 0;
  if (merges_now_.size() >= wanted) {
    auto highest =
        std::max_element(merges_now_.begin(), merges_now_.end(),
                         [](const merge_t& a, const merge_t& b) { return a.order < b.order; });
    if (highest == merges_now_.end() || !(order < highest->order)) {
      release(slot);
      return;
    }
    release(highest->slot);
    merges_now_.erase(highest);
  }
  merges_now_.push_back(merge_t{order, state, slot});
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass, kept whole
void coordinator_t::take_back(instant_t& e, flight_t& f) {
  const state_t& s = states_.at(e.state);
  const order_t order{e.state, e.taken_back++};
  const done_t& c = f.run;
  run_end_t end = run_end_t::complete;
  if (c.result == result_t::blocked) end = run_end_t::blocked;
  if (c.result == result_t::deadlock) end = run_end_t::deadlock;
  if (c.result == result_t::diverged || c.result == result_t::unset) {
    throw std::runtime_error(c.full != 0 ? "an instant took more steps than a run holds"
                                         : "a run did not follow its job");
  }
  if (c.out_full != 0) throw std::runtime_error("an instant wrote more than a run holds");
  if (c.violated != 0) end = run_end_t::violation;
  complete_run(e.tree, f, end);
  ++report_.runs;
  if (end == run_end_t::blocked) {
    ++report_.blocked;
    free_slot(f.to);
    return;
  }
  std::vector<std::uint8_t> more;
  for (std::uint32_t k = 0; k < c.n_steps; ++k) {
    if (std::popcount(static_cast<unsigned>(c.steps[k].enabled)) >= 2) {
      more.push_back(c.steps[k].thread);
    }
  }
  if (c.violated != 0) {
    ++report_.violations;
    note_found(order, result_t::unset, s, more, c.message.c_str());
  }
  if (c.result == result_t::deadlock) {
    ++report_.deadlocks;
    deadlock_classes_ += s.classes;
    note_found(order, result_t::deadlock, s, more, "deadlock: no thread can run");
    free_slot(f.to);
    return;
  }
  std::uint64_t dest = end_span;
  if (c.result == result_t::jumped) {
    std::vector<std::uint8_t> choices = s.choices;
    choices.insert(choices.end(), more.begin(), more.end());
    dest = rest_state(c, f.to, order, choices);
    states_.at(dest).classes += s.classes;
  } else {
    free_slot(f.to);
    dest = end_of(c, order);
  }
  auto [at, added] = e.out.try_emplace({dest, tree_text(c.out)});
  ++at->second.first;
  if (added && options_.program.table_checker != nullptr) at->second.second = std::move(more);
}

std::uint64_t coordinator_t::end_of(const done_t& c, const order_t& order) {
  if (c.result != result_t::ended) return end_span;
  if (!c.message.empty() && (ended_now_.empty() || order < ended_order_)) {
    ended_order_ = order;
    ended_now_ = c.message;
  }
  return end_exit - static_cast<std::uint64_t>(c.status);
}

std::uint64_t coordinator_t::rest_state(const done_t& c, std::uint32_t to, const order_t& order,
                                        const std::vector<std::uint8_t>& choices) {
  const image_t& image = slots_[to];
  std::uint64_t dest = 0;
  if (c.same_as != no_slot) {
    dest = table_owner_.at(c.same_as);
  } else {
    // Not in the table when the worker looked: a state found since, or none.
    const auto [b, x] = by_hash_.equal_range(image.hash);
    for (auto it = b; it != x; ++it) {
      if (same_state(slots_[states_.at(it->second).slot], image, books_, *pool_)) {
        dest = it->second;
        break;
      }
    }
  }
  if (dest != 0) {
    state_t& d = states_.at(dest);
    order_t merged = order;
    std::uint32_t other = to;
    if (d.fresh && order < d.first) {
      // The lowest run keeps the state: its image, its choices.
      merged = d.first;
      other = d.slot;
      d.slot = to;
      d.first = order;
      d.choices = choices;
    }
    // The image the state no longer keeps is the merge's other side: kept
    // to check it, as the image of any later run would be, so that which
    // merges are checked does not depend on which run came back first.
    note_merge(merged, dest, other);
  } else {
    dest = next_id_++;
    state_t n;
    n.slot = to;
    n.clock_ns = c.clock_ns;
    n.choices = choices;
    n.fresh = true;
    n.first = order;
    by_hash_.emplace(image.hash, dest);
    publish(image.hash, to, dest);
    frontier_[c.clock_ns].push_back(dest);
    states_.emplace(dest, std::move(n));
  }
  return dest;
}

void coordinator_t::publish(std::uint64_t hash, std::uint32_t slot, std::uint64_t state) {
  // Past half full the coordinator compares on its own (by_hash_).
  if (table_owner_.size() >= table_size / 2) return;
  for (std::size_t i = hash & (table_size - 1);; i = (i + 1) & (table_size - 1)) {
    table_entry_t& e = hub_->states[i];
    if (e.used.load(std::memory_order_relaxed) != 0) continue;
    e.hash.store(hash, std::memory_order_relaxed);
    e.slot.store(slot, std::memory_order_relaxed);
    e.used.store(1, std::memory_order_release);
    table_owner_[slot] = state;
    return;
  }
}

void coordinator_t::lay_table() {
  for (table_entry_t& e : hub_->states) e.used.store(0, std::memory_order_relaxed);
  table_owner_.clear();
  for (const std::uint32_t slot : retired_) free_slot(slot);
  retired_.clear();
  for (const auto& [hash, id] : by_hash_) publish(hash, states_.at(id).slot, id);
}

bool coordinator_t::advance(instant_t& e) {
  job_t job;
  for (;;) {
    if (e.flying.size() < tree_window) {
      // Without a free slot the tree waits: whether it has a job must not
      // be asked before one can be handed out.
      if (free_slots_.empty()) return false;
      if (e.tree.next_job(job)) {
        auto f = std::make_unique<flight_t>();
        f->job_id = job.id;
        f->from = states_.at(e.state).slot;
        f->to = free_slots_.back();
        free_slots_.pop_back();
        f->job = std::move(job);
        unposted_.push_back(f.get());
        e.flying.push_back(std::move(f));
        continue;
      }
    }
    if (e.flying.empty()) return true;
    if (!e.flying.front()->back) return false;
    const std::unique_ptr<flight_t> f = std::move(e.flying.front());
    e.flying.pop_front();
    take_back(e, *f);
  }
}

// Explores the instant of every state at the earliest pending time, several
// at once on the workers.
void coordinator_t::show_progress(bool now) {
  if (!options_.progress) return;
  const auto at = std::chrono::steady_clock::now();
  if (!now && at - progress_shown_ < std::chrono::seconds(1)) return;
  progress_shown_ = at;
  const unsigned long long jobs = report_.runs;
  std::fprintf(stderr, "\r%.1f of %.1f simulated seconds, %zu states, %llu runs and steps   ",
               static_cast<double>(progress_ns_) / 1e9,
               static_cast<double>(options_.length.nanoseconds()) / 1e9, progress_states_,
               jobs + report_.steps);
}

std::uint32_t coordinator_t::tree_text(const std::string& text) {
  const auto at = tree_text_ids_.find(text);
  if (at != tree_text_ids_.end()) return at->second;
  const auto id = static_cast<std::uint32_t>(tree_texts_.size());
  tree_texts_.push_back(text);
  tree_text_ids_.emplace(tree_texts_.back(), id);
  return id;
}

void coordinator_t::explore_jump(const std::vector<std::uint64_t>& now,
                                 std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges) {
  lay_table();
  tree_texts_.clear();
  tree_text_ids_.clear();
  const std::size_t max_active = 2 * std::size_t{workers_} + 1;
  std::size_t next = 0;
  std::vector<std::unique_ptr<instant_t>> active;
  for (;;) {
    // Another state's instant while there are slots for its runs.
    while (
        next < now.size() && active.size() < max_active &&
        (active.empty() || free_slots_.size() >= (active.size() + 1) * tree_window + check_room)) {
      auto e = std::make_unique<instant_t>();
      e->state = now[next++];
      active.push_back(std::move(e));
    }
    bool moved = false;
    for (std::size_t i = 0; i < active.size();) {
      if (!advance(*active[i])) {
        ++i;
        continue;
      }
      std::vector<edge_t>& into = edges[active[i]->state];
      for (auto& [k, n] : active[i]->out) {
        into.push_back(edge_t{k.first, &tree_texts_[k.second], n.first, std::move(n.second)});
      }
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
      moved = true;
    }
    if (active.empty() && next == now.size()) return;
    post();
    show_progress(false);
    if (moved) continue;
    // Nothing out and nothing moves: every slot holds a state.
    if (!collect(true)) throw std::runtime_error("more distinct states than slots");
  }
}

// One level of an instant's graph being explored: its points, the points of
// the next level found so far, and the steps out.
struct coordinator_t::level_t {
  std::vector<std::unique_ptr<point_t>> points;
  std::vector<std::unique_ptr<point_t>> next;
  hash_chains_t next_by_hash;  // the places in `next`, by the hash of their state
};

std::uint32_t coordinator_t::piece_id(const std::string& piece) {
  if (piece.empty()) return 0;
  const auto [it, added] =
      piece_ids_.try_emplace(piece, static_cast<std::uint32_t>(pieces_.size()));
  if (added) pieces_.push_back(piece);
  return it->second;
}

std::uint32_t coordinator_t::extend_chunk(std::uint32_t chunk, std::uint32_t piece) {
  if (piece == 0) return chunk;
  const auto [id, added] = chunk_ids_.try_emplace(chunk_key(chunk, piece),
                                                  static_cast<std::uint32_t>(chunk_tree_.size()));
  if (added) chunk_tree_.emplace_back(chunk, piece);
  return id;
}

std::string coordinator_t::chunk_text(std::uint32_t chunk) const {
  std::vector<std::uint32_t> way;
  for (; chunk != 0; chunk = chunk_tree_[chunk].first) way.push_back(chunk);
  std::string text;
  std::reverse(way.begin(), way.end());
  for (const std::uint32_t id : way) text += pieces_[chunk_tree_[id].second];
  return text;
}

std::vector<std::uint8_t> coordinator_t::choices_of(std::uint32_t choice) const {
  std::vector<std::uint8_t> way;
  for (; choice != 0; choice = choice_tree_[choice].first)
    way.push_back(choice_tree_[choice].second);
  std::reverse(way.begin(), way.end());
  return way;
}

namespace {

[[nodiscard]] bool same_sleep(const std::vector<sleeper_t>& a, const std::vector<sleeper_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const sleeper_t& x, const sleeper_t& y) {
                      return x.thread == y.thread && x.next.reads == y.next.reads &&
                             x.next.writes == y.next.writes;
                    });
}

[[nodiscard]] thread_set_t asleep_in(const std::vector<sleeper_t>& sleep) {
  thread_set_t asleep = 0;
  for (const sleeper_t& z : sleep) asleep |= bit(z.thread);
  return asleep;
}

[[nodiscard]] std::uint64_t bits_of(const footprint_t& f) noexcept { return f.reads | f.writes; }

[[nodiscard]] footprint_t joined(const footprint_t& a, const footprint_t& b) noexcept {
  return footprint_t{a.reads | b.reads, a.writes | b.writes};
}

void add_count(std::uint64_t& into, std::uint64_t n) {
  if (__builtin_add_overflow(into, n, &into)) {
    throw std::runtime_error("more paths through an instant than a count holds");
  }
}

}  // namespace

// Takes back one step of the graph: the sleep set of the point it reaches
// (the parent's sleepers and the siblings taken before it, less those its
// steps touch), and the paths that reach that point or end there.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass, kept whole
void coordinator_t::take_step(level_t& l, flight_t& f) {
  point_t& p = *l.points[f.point];
  const done_t& c = f.run;
  if (c.result == result_t::diverged || c.result == result_t::unset ||
      c.result == result_t::blocked) {
    throw std::runtime_error(c.full != 0 ? "an instant took more steps than a run holds"
                                         : "a step did not follow its job");
  }
  if (c.out_full != 0) throw std::runtime_error("an instant wrote more than a run holds");
  const bool peek = f.first == no_thread;
  std::vector<sleeper_t> sleep;
  // The choices to watch from here on (apart_), sorted: the point's, copied
  // only where this step adds one.
  const std::vector<std::uint32_t>* guards = &p.guards;
  std::size_t k = 0;
  if (!peek) {
    ++report_.steps;
    if (c.n_steps == 0) throw std::runtime_error("a step did not follow its job");
    const footprint_t& first = c.steps[0].touched;
    for (const sleeper_t& z : p.sleep) {
      if (!conflict(z.next, first)) sleep.push_back(z);
    }
    for (const known_t& z : p.taken) {
      if (!conflict(z.next, first)) sleep.push_back(sleeper_t{z.next, z.thread});
    }
    std::sort(sleep.begin(), sleep.end(),
              [](const sleeper_t& a, const sleeper_t& b) { return a.thread < b.thread; });
    p.taken.push_back(known_t{first, c.steps[0].woke, f.first});
    k = 1;
    if (p.guessed) {
      const bool invisible = bits_of(first) == 0 && c.steps[0].woke == 0;
      thread_set_t group = 0;
      footprint_t touched;
      thread_set_t blockers = 0;
      if (invisible) {
        p.guessed = false;
      } else if (apart_allowed_ && stand_apart(p, f.first, group, touched, blockers)) {
        // Every later step from here of a thread outside the group is
        // watched: from this step on, and from every point it leads to.
        const auto same = std::ranges::find_if(apart_, [&](const apart_t& a) {
          return a.threads == group && a.touched.reads == touched.reads &&
                 a.touched.writes == touched.writes;
        });
        const auto id = static_cast<std::uint32_t>(same - apart_.begin());
        if (same == apart_.end()) apart_.push_back(apart_t{group, touched});
        if (!std::ranges::binary_search(*guards, id)) {
          guards_ = *guards;
          guards_.insert(std::ranges::upper_bound(guards_, id), id);
          guards = &guards_;
        }
        p.guessed = false;
      } else {
        // Not apart yet: the lowest thread it is not apart from is tried
        // too, or if there is none, the next one; if none is left, the
        // others are taken.
        p.next_try =
            blockers != 0
                ? static_cast<std::uint8_t>(std::countr_zero(static_cast<unsigned>(blockers)))
                : next_try(p);
        if (p.next_try != no_thread) {
          ++p.left;
        } else {
          p.guessed = false;
          const thread_set_t others = untaken(p);
          p.more = others != 0;
          p.left += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(others)));
        }
      }
    }
  }
  for (std::uint32_t i = 0; i < c.n_steps; ++i) {
    const step_t& x = c.steps[i];
    for (const std::uint32_t id : *guards) {
      const apart_t& a = apart_[id];
      if ((a.threads & bit(x.thread)) != 0 || !conflict(a.touched, x.touched)) continue;
      // Steps taken as the only ones were not apart: the instant is
      // explored again without taking alone what touches this.
      apart_failed_ = true;
      // Where it was known before that this thread touches what the group
      // touched (it could not run where the choice was made), what it touched
      // is not taken alone again in this instant.
      if (ends_the_run(x.touched)) {
        apart_wrong_ = ~std::uint64_t{0};
      } else if (conflict(seen_before_[x.thread], a.touched)) {
        apart_wrong_ |= bits_of(a.touched) & bits_of(x.touched);
      }
    }
    seen_[x.thread] = joined(seen_[x.thread], x.touched);
  }
  bool blocked = false;
  for (; k < c.n_steps && !blocked; ++k) {
    // The only thread that can run: covered by a sibling if asleep.
    blocked = (asleep_in(sleep) & bit(c.steps[k].thread)) != 0;
    std::erase_if(sleep, [&](const sleeper_t& z) { return conflict(z.next, c.steps[k].touched); });
  }
  if (c.rest_move) blocked = blocked || (asleep_in(sleep) & bit(sim::clock_move)) != 0;
  if (!blocked && c.result == result_t::paused) {
    blocked = (c.pause_enabled & ~asleep_in(sleep)) == 0;
  }
  // Sleepers can run, so none is left at rest or in a deadlock (the run
  // that ends the program may leave some).
  if (!blocked && (c.result == result_t::jumped || c.result == result_t::deadlock) &&
      !sleep.empty()) {
    throw std::runtime_error("a thread asleep where none can run");
  }
  const auto finish_point = [&] {
    if (--p.left != 0) return;
    if (!p.rest) free_slot(p.slot);
    p.paths.clear();
    p.taken.clear();
    p.known.clear();
    p.guards.clear();
  };
  if (blocked) {
    ++report_.steps_blocked;
    free_slot(f.to);
    finish_point();
    return;
  }
  std::uint32_t violation = 0;
  if (c.violated != 0) {
    const auto [it, added] =
        message_ids_.try_emplace(c.message, static_cast<std::uint32_t>(messages_.size()));
    if (added) messages_.push_back(c.message);
    violation = it->second;
  }
  // The paths one step on; their choices become their own when kept. A
  // step that writes nothing and breaks no rule leaves them as they are.
  const std::uint32_t piece = piece_id(c.out);
  const std::vector<path_t>& grown = piece == 0 && violation == 0 ? p.paths : grown_;
  if (&grown == &grown_) {
    grown_.clear();
    const std::vector<path_t>& from = p.paths;
    grown_.reserve(from.size());
    // Where the step wrote, the chunks' look-ups miss the cache: each is
    // asked for a few paths ahead.
    constexpr std::size_t ahead = 8;
    const auto fetch = [&](std::size_t i) {
      if (piece != 0 && i < from.size()) chunk_ids_.prefetch(chunk_key(from[i].chunk, piece));
    };
    for (std::size_t i = 0; i < ahead; ++i) fetch(i);
    for (std::size_t i = 0; i < from.size(); ++i) {
      fetch(i + ahead);
      const path_t& e = from[i];
      grown_.push_back(path_t{piece == 0 ? e.chunk : extend_chunk(e.chunk, piece),
                              e.violation != 0 ? e.violation : violation, e.count, e.choice});
    }
    std::stable_sort(grown_.begin(), grown_.end(), key_less);
    std::size_t kept = 0;
    for (const path_t& g : grown_) {
      if (kept != 0 && same_key(grown_[kept - 1], g)) {
        add_count(grown_[kept - 1].count, g.count);
      } else {
        grown_[kept++] = g;
      }
    }
    grown_.resize(kept);
  }
  const auto chosen = [&](std::uint32_t parent) {
    if (peek) return parent;
    choice_tree_.emplace_back(parent, f.first);
    return static_cast<std::uint32_t>(choice_tree_.size() - 1);
  };
  if (c.result == result_t::paused) {
    // Another thread's next step stays the same where none of these steps
    // touches what it touches.
    std::vector<known_t> known;
    for (const std::vector<known_t>* from : {&p.known, &p.taken}) {
      for (const known_t& z : *from) {
        bool same = true;
        for (std::size_t i = 0; i < c.n_steps && same; ++i) {
          same = c.steps[i].thread != z.thread && !z.next.depends_on(c.steps[i].touched);
        }
        if (same) known.push_back(z);
      }
    }
    point_t* into = nullptr;
    const std::uint64_t hash = slots_[f.to].hash;
    for (std::uint32_t at = l.next_by_hash.first(hash);
         at != hash_chains_t::none && into == nullptr; at = l.next_by_hash.next(at)) {
      point_t& q = *l.next[at];
      if (q.origin == p.origin && same_sleep(q.sleep, sleep) &&
          same_state(slots_[q.slot], slots_[f.to], books_, *pool_)) {
        into = &q;
      }
    }
    if (into != nullptr) {
      free_slot(f.to);
      if (into->guards != *guards) {
        std::vector<std::uint32_t> both;
        std::ranges::set_union(into->guards, *guards, std::back_inserter(both));
        into->guards = std::move(both);
      }
      // Facts about the same state, whichever way it was reached.
      for (const known_t& z : known) {
        if (std::ranges::none_of(into->known,
                                 [&](const known_t& y) { return y.thread == z.thread; })) {
          into->known.push_back(z);
        }
      }
    } else {
      auto q = std::make_unique<point_t>();
      q->origin = p.origin;
      q->slot = f.to;
      q->enabled = c.pause_enabled;
      q->starting = c.pause_starting;
      q->sleep = std::move(sleep);
      q->known = std::move(known);
      q->guards = *guards;
      l.next_by_hash.add(hash);
      ++report_.points;
      into = q.get();
      l.next.push_back(std::move(q));
    }
    std::vector<path_t>& there = into->paths;
    if (there.empty()) {
      there.assign(grown.begin(), grown.end());
      for (path_t& g : there) g.choice = chosen(g.choice);
    } else {
      // Both sorted: merged in one pass, the paths there first keeping their
      // choices; into a buffer kept from merge to merge.
      std::vector<path_t>& merged = merged_;
      merged.clear();
      merged.reserve(there.size() + grown.size());
      std::size_t x = 0;
      std::size_t y = 0;
      while (x < into->paths.size() || y < grown.size()) {
        if (y == grown.size() || (x < into->paths.size() && key_less(into->paths[x], grown[y]))) {
          merged.push_back(into->paths[x++]);
        } else if (x == into->paths.size() || key_less(grown[y], into->paths[x])) {
          merged.push_back(grown[y++]);
          merged.back().choice = chosen(merged.back().choice);
        } else {
          merged.push_back(into->paths[x++]);
          add_count(merged.back().count, grown[y++].count);
        }
      }
      into->paths.swap(merged);
    }
    finish_point();
    return;
  }
  // The instant ends here: at rest, in a deadlock, or with the run.
  const state_t& s = states_.at(p.origin);
  std::uint64_t& seen = ends_seen_[p.origin];
  const order_t order{p.origin, seen++};
  std::uint64_t dest = end_span;
  std::uint64_t total = 0;
  for (const path_t& e : grown) add_count(total, e.count);
  if (c.result == result_t::jumped) {
    std::vector<std::uint8_t> choices = s.choices;
    if (!grown.empty()) {
      const std::vector<std::uint8_t> more = choices_of(chosen(grown.front().choice));
      choices.insert(choices.end(), more.begin(), more.end());
    }
    dest = rest_state(c, f.to, order, choices);
    states_.at(dest).classes += s.classes * total;
  } else {
    free_slot(f.to);
    if (c.result == result_t::ended) ended_in_graph_ = true;
    dest = end_of(c, order);
  }
  auto& out = outs_[p.origin];
  // The look-ups miss the cache: each path's entry is asked for a few paths ahead.
  constexpr std::size_t ahead = 8;
  for (std::size_t i = 0; i < std::min(ahead, grown.size()); ++i) {
    out.prefetch(end_key_t{dest, grown[i].chunk});
  }
  for (std::size_t i = 0; i < grown.size(); ++i) {
    if (i + ahead < grown.size()) out.prefetch(end_key_t{dest, grown[i + ahead].chunk});
    const path_t& e = grown[i];
    if (e.violation != 0) {
      report_.violations += e.count;
      const order_t at{p.origin, seen++};
      note_found(at, result_t::unset, s, choices_of(chosen(e.choice)),
                 messages_[e.violation].c_str());
    }
    if (c.result == result_t::deadlock) {
      report_.deadlocks += e.count;
      deadlock_classes_ += s.classes * e.count;
      const order_t at{p.origin, seen++};
      note_found(at, result_t::deadlock, s, choices_of(chosen(e.choice)),
                 "deadlock: no thread can run");
      continue;
    }
    const auto [ended, added] = out.try_emplace(end_key_t{dest, e.chunk}, e);
    if (added) {
      ended.choice = chosen(e.choice);
    } else {
      add_count(ended.count, e.count);
    }
  }
  finish_point();
}

thread_set_t coordinator_t::met_by(const point_t& p, thread_set_t group,
                                   const footprint_t& f) const noexcept {
  thread_set_t met = 0;
  for (std::size_t u = 0; u < max_threads; ++u) {
    if ((p.enabled & ~group & bit(u)) != 0 && conflict(seen_[u], f)) {
      met = static_cast<thread_set_t>(met | bit(u));
    }
  }
  return met;
}

bool coordinator_t::may_be_alone(const footprint_t& f) const noexcept {
  return !ends_the_run(f) && (bits_of(f) & banned_) == 0;
}

bool coordinator_t::may_stand_apart(const point_t& p, std::size_t thread, const footprint_t& f,
                                    thread_set_t woke) const noexcept {
  return woke == 0 && may_be_alone(f) && met_by(p, bit(thread), f) == 0;
}

bool coordinator_t::stand_apart(const point_t& p, std::uint8_t thread, thread_set_t& group,
                                footprint_t& touched, thread_set_t& blockers) const noexcept {
  group = bit(thread);
  touched = footprint_t{};
  blockers = 0;
  // The next steps known here: those taken, and those of the threads asleep.
  std::array<const footprint_t*, max_threads> next{};
  for (const known_t& z : p.taken) {
    if (z.woke != 0) continue;  // a step that wakes a thread stands apart from nothing
    next[z.thread] = &z.next;
  }
  for (const sleeper_t& z : p.sleep) next[z.thread] = &z.next;
  if (next[thread] == nullptr) return false;
  touched = *next[thread];
  for (;;) {
    if (!may_be_alone(touched)) return false;
    // The threads that can run here and have touched what the group touches
    // somewhere in this instant: most likely they will again. Those whose
    // step from here is known join the group.
    auto meet = met_by(p, group, touched);
    bool grew = false;
    for (std::size_t u = 0; u < max_threads; ++u) {
      if ((meet & bit(u)) == 0 || next[u] == nullptr) continue;
      group = static_cast<thread_set_t>(group | bit(u));
      touched = joined(touched, *next[u]);
      meet = static_cast<thread_set_t>(meet & ~bit(u));
      grew = true;
    }
    if (grew) continue;
    blockers = static_cast<thread_set_t>(meet & untaken(p));
    return meet == 0;
  }
}

thread_set_t coordinator_t::untaken(const point_t& p) noexcept {
  auto left = static_cast<thread_set_t>(p.enabled & ~asleep_in(p.sleep));
  for (const known_t& z : p.taken) left = static_cast<thread_set_t>(left & ~bit(z.thread));
  return left;
}

std::uint8_t coordinator_t::next_try(const point_t& p) const noexcept {
  const auto lowest = [](thread_set_t s) {
    return s == 0 ? no_thread
                  : static_cast<std::uint8_t>(std::countr_zero(static_cast<unsigned>(s)));
  };
  const thread_set_t awake = untaken(p);
  if ((awake & p.starting) != 0) return lowest(static_cast<thread_set_t>(awake & p.starting));
  if (!apart_allowed_) return no_thread;
  // First a thread whose step is known to stand apart, then one whose step
  // is not known, then any.
  thread_set_t apart = 0;
  thread_set_t known = 0;
  for (const known_t& z : p.known) {
    if ((awake & bit(z.thread)) == 0) continue;
    known = static_cast<thread_set_t>(known | bit(z.thread));
    if (may_stand_apart(p, z.thread, z.next, z.woke)) {
      apart = static_cast<thread_set_t>(apart | bit(z.thread));
    }
  }
  if (apart != 0) return lowest(apart);
  if ((awake & ~known) != 0) return lowest(static_cast<thread_set_t>(awake & ~known));
  return lowest(awake);
}

void coordinator_t::explore_graph(const std::vector<std::uint64_t>& now,
                                  std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges) {
  lay_table();
  // With late threads a step of the next instant may still come before
  // one of this instant: no instant alone shows all that a step must be
  // apart from.
  apart_allowed_ = options_.late < time_span_t::from_nanoseconds(0);
  seen_.fill(footprint_t{});
  if (apart_allowed_ && options_.learn_first && !free_slots_.empty()) {
    // One run of each state's instant first, each time the lowest thread
    // that can run: what each thread touches on the way is most of what it
    // touches in the instant.
    const std::uint32_t to = free_slots_.back();
    for (const std::uint64_t id : now) {
      const done_t d = run_now(states_.at(id).slot, to, job_t{});
      for (std::uint32_t i = 0; i < d.n_steps; ++i) {
        seen_[d.steps[i].thread] = joined(seen_[d.steps[i].thread], d.steps[i].touched);
      }
    }
  }
  saved_t saved{report_, deadlock_classes_, next_id_, free_slots_, {}};
  for (const auto& [id, s] : states_) saved.classes.emplace_back(id, s.classes);
  banned_ = 0;
  for (std::size_t tries = 1;; ++tries) {
    seen_before_ = seen_;
    apart_.clear();
    apart_failed_ = false;
    apart_wrong_ = 0;
    took_alone_ = false;
    ended_in_graph_ = false;
    explore_graph_once(now, edges);
    if (!apart_failed_) return;
    restore(saved);
    edges.clear();
    ++apart_retries_;
    banned_ |= apart_wrong_;
    if (tries == max_apart_tries) apart_allowed_ = false;
  }
}

void coordinator_t::restore(const saved_t& saved) {
  report_ = saved.report;
  deadlock_classes_ = saved.deadlock_classes;
  for (std::uint64_t id = saved.next_id; id < next_id_; ++id) states_.erase(id);
  std::erase_if(by_hash_, [&](const auto& e) { return e.second >= saved.next_id; });
  for (auto it = frontier_.begin(); it != frontier_.end();) {
    std::erase_if(it->second, [&](std::uint64_t id) { return id >= saved.next_id; });
    it = it->second.empty() ? frontier_.erase(it) : std::next(it);
  }
  next_id_ = saved.next_id;
  for (const auto& [id, classes] : saved.classes) states_.at(id).classes = classes;
  found_now_.clear();
  merges_now_.clear();
  ended_now_.clear();
  // The slots of every state and merge found since are free again.
  retired_.clear();
  free_slots_ = saved.free_slots;
  lay_table();
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one level at a time, kept whole
void coordinator_t::explore_graph_once(
    const std::vector<std::uint64_t>& now,
    std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges) {
  chunk_tree_.assign(1, {0, 0});
  chunk_ids_.clear();
  pieces_.assign(1, std::string());
  piece_ids_.clear();
  choice_tree_.assign(1, {0, 0});
  messages_.assign(1, std::string());
  message_ids_.clear();
  outs_.clear();
  ends_seen_.clear();
  level_t l;
  for (const std::uint64_t id : now) {
    auto p = std::make_unique<point_t>();
    p->origin = id;
    p->slot = states_.at(id).slot;
    p->rest = true;
    p->paths.push_back(path_t{0, 0, 1, 0});
    l.points.push_back(std::move(p));
  }
  for (std::size_t depth = 0; !l.points.empty(); ++depth) {
    if (depth > max_steps) throw std::runtime_error("an instant took more steps than a run holds");
    // The steps out of this level's points, in order: the thread order at
    // each point, the siblings' footprints known before the later siblings'
    // sleep sets are made.
    std::vector<std::pair<std::size_t, std::uint8_t>> todo;
    for (std::size_t i = 0; i < l.points.size(); ++i) {
      point_t& p = *l.points[i];
      if (p.rest) {
        todo.emplace_back(i, no_thread);
        p.left = 1;
        continue;
      }
      const auto awake = static_cast<thread_set_t>(p.enabled & ~asleep_in(p.sleep));
      // A step that touches nothing and wakes no one commutes with every
      // other: a run that takes any other first is the same class as one
      // that takes it first.
      std::uint8_t invisible = no_thread;
      for (const known_t& z : p.known) {
        if ((awake & bit(z.thread)) != 0 && z.next.reads == 0 && z.next.writes == 0 &&
            z.woke == 0 && z.thread < invisible) {
          invisible = z.thread;
        }
      }
      if (invisible == no_thread) {
        invisible = next_try(p);
        p.guessed = invisible != no_thread;
      }
      if (invisible != no_thread && nothing_alone_.contains(report_.instants)) {
        invisible = no_thread;
        p.guessed = false;
      }
      if (invisible != no_thread) {
        todo.emplace_back(i, invisible);
        took_alone_ = true;
        p.left = 1;
        continue;
      }
      for (std::size_t t = 0; t < max_threads; ++t) {
        if ((awake & bit(t)) == 0) continue;
        todo.emplace_back(i, static_cast<std::uint8_t>(t));
        ++p.left;
      }
    }
    // Round after round: where a step tried alone was not, the next one
    // tried; where none is left, the other threads' steps after them.
    while (!todo.empty()) {
      run_steps(l, todo);
      if (apart_failed_) return;
      todo.clear();
      for (std::size_t i = 0; i < l.points.size(); ++i) {
        point_t& p = *l.points[i];
        if (p.next_try != no_thread) {
          todo.emplace_back(i, p.next_try);
          p.next_try = no_thread;
        }
        if (!p.more) continue;
        p.more = false;
        const thread_set_t others = untaken(p);
        for (std::size_t t = 0; t < max_threads; ++t) {
          if ((others & bit(t)) != 0) todo.emplace_back(i, static_cast<std::uint8_t>(t));
        }
      }
    }
    l.points = std::move(l.next);
    l.next.clear();
    l.next_by_hash.clear();
  }
  graph_texts_.clear();
  std::vector<const std::string*> texts(chunk_tree_.size());  // by chunk
  for (const std::uint64_t id : now) {
    std::vector<edge_t>& into = edges[id];
    const ends_t& ends = outs_[id];
    into.reserve(into.size() + ends.size());
    ends.for_each([&](const ends_t::entry_t& e) {
      const std::string*& text = texts[e.key.chunk];
      if (text == nullptr) text = &graph_texts_.emplace_back(chunk_text(e.key.chunk));
      edge_t x{e.key.dest, text, e.path.count, {}};
      if (options_.program.table_checker != nullptr) x.choice = e.path.choice;
      into.push_back(std::move(x));
    });
  }
  // The ends are edges now: their memory serves the jump's sorting and
  // groups instead of fresh pages.
  outs_ = decltype(outs_){};
}

// Hands out the steps `todo` (a point of the level, a thread) and takes them
// back in that order.
void coordinator_t::run_steps(level_t& l,
                              const std::vector<std::pair<std::size_t, std::uint8_t>>& todo) {
  std::deque<std::unique_ptr<flight_t>> flying;
  std::size_t next = 0;
  while (next < todo.size() || !flying.empty()) {
    while (!apart_failed_ && next < todo.size() && flying.size() < step_window &&
           free_slots_.size() > check_room) {
      auto f = std::make_unique<flight_t>();
      f->kind = job_kind_t::step;
      f->point = todo[next].first;
      f->first = todo[next].second;
      f->from = l.points[f->point]->slot;
      f->to = free_slots_.back();
      free_slots_.pop_back();
      unposted_.push_back(f.get());
      flying.push_back(std::move(f));
      ++next;
    }
    if (apart_failed_ && flying.empty()) return;  // explored again (explore_graph)
    if (flying.empty()) throw std::runtime_error("more distinct states than slots");
    post();
    while (!flying.empty() && flying.front()->back) {
      const std::unique_ptr<flight_t> f = std::move(flying.front());
      flying.pop_front();
      if (!apart_failed_) take_step(l, *f);
    }
    if (!flying.empty() && !flying.front()->back) (void)collect(true);
    show_progress(false);
  }
}

namespace {

// Each of `texts` its place among them all in the order of strings, read
// by `text_of`, into `rank` (equal texts one place); `by` is scratch.
// Returns the number of places.
template <typename texts_t, typename text_of_t>
std::uint32_t place_texts(const texts_t& texts, const text_of_t& text_of,
                          std::vector<std::uint32_t>& by, std::vector<std::uint32_t>& rank) {
  by.resize(texts.size());
  for (std::uint32_t i = 0; i < by.size(); ++i) by[i] = i;
  std::sort(by.begin(), by.end(), [&](std::uint32_t a, std::uint32_t b) {
    return text_of(texts[a]) < text_of(texts[b]);
  });
  rank.resize(texts.size());
  std::uint32_t place = 0;
  for (std::size_t i = 0; i < by.size(); ++i) {
    if (i != 0 && text_of(texts[by[i]]) != text_of(texts[by[i - 1]])) ++place;
    rank[by[i]] = place;
  }
  return texts.empty() ? 0 : place + 1;
}

// Sorts edges by state reached, then text written. Many edges (the first
// instant's, from the start) write long texts that begin alike: their texts
// are compared once each, as distinct texts, and the edges by their places
// among them, which puts them in the same order as comparing the texts.
// Gives each edge's place among the distinct texts then, in the new order
// (empty for a few edges, sorted as they are).
// An edge's place in the order of the edges: its state, then its text's
// place among the distinct texts; `at`, where it is in the list now.
struct edge_place_t {
  std::uint64_t to;
  std::uint32_t rank;
  std::uint32_t at;
};

// `order` sorted by state, then text. Two counting passes, by text (`ranks`
// places, dense) then by state (few states, numbered in their order): where
// no two edges are alike in both, that is the only order there is; edges
// alike in both keep the order sorting gave them always.
void order_edges(std::vector<edge_place_t>& order, std::size_t ranks) {
  std::vector<edge_place_t> by_rank(order.size());
  {
    std::vector<std::uint32_t> at(ranks + 1, 0);
    for (const edge_place_t& x : order) ++at[x.rank + 1];
    for (std::size_t r = 1; r < at.size(); ++r) at[r] += at[r - 1];
    for (const edge_place_t& x : order) by_rank[at[x.rank]++] = x;
  }
  std::vector<std::uint64_t> states;  // the distinct states reached, in order
  id_table_t state_ids;               // their numbers, plus one
  for (const edge_place_t& x : by_rank) {
    if (state_ids.try_emplace(x.to, static_cast<std::uint32_t>(states.size() + 1)).second) {
      states.push_back(x.to);
    }
  }
  std::sort(states.begin(), states.end());
  for (std::size_t k = 0; k < states.size(); ++k) {
    state_ids.assign(states[k], static_cast<std::uint32_t>(k + 1));
  }
  std::vector<edge_place_t> sorted(order.size());
  {
    std::vector<std::uint32_t> at(states.size() + 1, 0);
    for (const edge_place_t& x : by_rank) ++at[state_ids.find(x.to)];
    for (std::size_t r = 1; r < at.size(); ++r) at[r] += at[r - 1];
    for (const edge_place_t& x : by_rank) sorted[at[state_ids.find(x.to) - 1]++] = x;
  }
  const auto alike = [](const edge_place_t& a, const edge_place_t& b) {
    return a.to == b.to && a.rank == b.rank;
  };
  if (std::adjacent_find(sorted.begin(), sorted.end(), alike) == sorted.end()) {
    order.swap(sorted);
    return;
  }
  std::sort(order.begin(), order.end(), [](const edge_place_t& a, const edge_place_t& b) {
    if (a.to != b.to) return a.to < b.to;
    return a.rank < b.rank;
  });
}

// Puts each edge where `order` says, moving each once, cycle by cycle, in
// place: no second list of them. Leaves the places' `at` spent.
void move_edges(std::vector<edge_t>& list, std::vector<edge_place_t>& order) {
  constexpr std::uint32_t moved = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i].at == i || order[i].at == moved) continue;
    edge_t first = std::move(list[i]);
    std::size_t to = i;
    while (order[to].at != i) {
      const std::size_t from = order[to].at;
      list[to] = std::move(list[from]);
      order[to].at = moved;
      to = from;
    }
    list[to] = std::move(first);
    order[to].at = moved;
  }
}

std::vector<std::uint32_t> sort_edges(std::vector<edge_t>& list) {
  constexpr std::size_t many = 256;
  if (list.size() < many) {
    std::sort(list.begin(), list.end(), [](const edge_t& a, const edge_t& b) {
      if (a.to != b.to) return a.to < b.to;
      return *a.chunk < *b.chunk;
    });
    return {};
  }
  // Edges that share a text are told at once (by its address); the
  // distinct texts are sorted once, equal ones taking the same place.
  id_table_t shared;                             // by address: the text's number, plus one
  std::vector<std::uint32_t> text(list.size());  // of each edge, numbered as they come
  std::vector<const std::string*> texts;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto [id, fresh] = shared.try_emplace(reinterpret_cast<std::uintptr_t>(list[i].chunk),
                                                static_cast<std::uint32_t>(texts.size() + 1));
    if (fresh) texts.push_back(list[i].chunk);
    text[i] = id - 1;
  }
  std::vector<std::uint32_t> by_text;
  std::vector<std::uint32_t> rank;
  const std::uint32_t places = place_texts(
      texts, [](const std::string* t) -> const std::string& { return *t; }, by_text, rank);
  std::vector<edge_place_t> order(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    order[i] = {list[i].to, rank[text[i]], static_cast<std::uint32_t>(i)};
  }
  order_edges(order, places);
  move_edges(list, order);
  std::vector<std::uint32_t> ranks(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) ranks[i] = order[i].rank;
  return ranks;
}

}  // namespace

// The states found by this jump take their numbers in the order of the
// exploration, the same whichever run came back first; the faults and
// merges noted are listed and checked in that order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass, kept whole
void coordinator_t::end_jump(std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges) {
  std::vector<std::pair<order_t, std::uint64_t>> fresh;
  for (std::uint64_t id = jump_first_id_; id < next_id_; ++id) {
    fresh.emplace_back(states_.at(id).first, id);
  }
  std::sort(fresh.begin(), fresh.end());

  std::unordered_map<std::uint64_t, std::uint64_t> renamed;
  std::vector<state_t> moved;
  moved.reserve(fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    renamed.emplace(fresh[i].second, jump_first_id_ + i);
    auto node = states_.extract(fresh[i].second);
    node.mapped().fresh = false;
    moved.push_back(std::move(node.mapped()));
  }
  for (std::size_t i = 0; i < moved.size(); ++i) {
    states_.emplace(jump_first_id_ + i, std::move(moved[i]));
  }
  const auto rename = [&renamed](std::uint64_t& id) {
    const auto it = renamed.find(id);
    if (it != renamed.end()) id = it->second;
  };
  for (auto& [hash, id] : by_hash_) rename(id);
  for (auto& [clock, ids] : frontier_) {
    for (std::uint64_t& id : ids) rename(id);
  }
  for (auto& [from, list] : edges) {
    for (edge_t& x : list) rename(x.to);
    std::vector<std::uint32_t> ranks = sort_edges(list);
    if (!ranks.empty()) chunk_ranks_.emplace(from, std::move(ranks));
  }
  jump_first_id_ = next_id_;

  std::sort(found_now_.begin(), found_now_.end(),
            [](const found_run_t& a, const found_run_t& b) { return a.order < b.order; });
  for (found_run_t& f : found_now_) found(std::move(f.found));
  found_now_.clear();
  if (report_.ended_line.empty()) report_.ended_line = ended_now_;
  ended_now_.clear();

  std::sort(merges_now_.begin(), merges_now_.end(),
            [](const merge_t& a, const merge_t& b) { return a.order < b.order; });
  for (merge_t& m : merges_now_) {
    rename(m.state);
    if (report_.merge_error.empty() && report_.merges_checked < options_.check_merges) {
      check_merge(states_.at(m.state).slot, m.slot);
    }
    release(m.slot);
  }
  merges_now_.clear();
}

// Serialises the members (not their counts), the checker's key and, if
// kept, the root.
std::string key_of(const node_t& n) {
  std::string k;
  std::size_t size = 2 * sizeof(std::uint32_t) + n.checker_key.size() + n.root.size();
  for (const member_t& m : n.members) {
    size += sizeof m.state + sizeof m.tag + sizeof(std::uint32_t) + m.tail.size();
  }
  k.reserve(size);
  // Every part with its size: no two nodes' keys run into each other.
  const auto members = static_cast<std::uint32_t>(n.members.size());
  k.append(reinterpret_cast<const char*>(&members), sizeof members);
  for (const member_t& m : n.members) {
    k.append(reinterpret_cast<const char*>(&m.state), sizeof m.state);
    k.append(reinterpret_cast<const char*>(&m.tag), sizeof m.tag);
    const auto len = static_cast<std::uint32_t>(m.tail.size());
    k.append(reinterpret_cast<const char*>(&len), sizeof len);
    k += m.tail;
  }
  const auto checker_len = static_cast<std::uint32_t>(n.checker_key.size());
  k.append(reinterpret_cast<const char*>(&checker_len), sizeof checker_len);
  k += n.checker_key;
  // A reader stands for its root: nodes whose readers will say the same of
  // whatever follows merge, however their roots differ.
  if (n.reader != nullptr) {
    k += '\1';
    k += n.reader->key();
  } else {
    k += '\0';
    k += n.root;
  }
  return k;
}

namespace {

// A member of a node as it grows through one jump: the text after the
// node's root is one of the node's distinct texts (text_set_t), kept once
// however many members write it. Small (the first jump grows hundreds of
// thousands): its classes and its path are made from the member and the
// edge only where it is kept or folded.
struct grown_t {
  std::uint64_t state = 0;
  std::uint32_t text = 0;
  std::uint32_t tag = 0;
  member_t* member = nullptr;
  // The edge it grew by: its classes are the member's times the edge's
  // runs, its path the member's then the edge's choices (made only for a
  // member kept, where tables are checked). Null: the member as it was, not
  // grown in this jump, whose classes and path it takes over.
  const edge_t* edge = nullptr;
  [[nodiscard]] big_t classes() const {
    return edge != nullptr ? member->classes * edge->runs : member->classes;
  }
};

// The distinct texts of a node's grown members, each once, numbered in the
// order they come, with their order as strings. Reused from node to node:
// most nodes have a few texts, looked through; many go into a hash table.
// A text that is all of an edge's is not copied: it is read where the edge
// keeps it, which outlives the set.
class text_set_t {
 public:
  void clear() {
    texts_.clear();
    own_.clear();
    if (!ids_.empty()) ids_ = {};  // its buckets would stay as many
    ranked_ = false;
  }
  // Numbers the texts by their places, `n` of them, known already.
  void use_ranks(std::uint32_t n) {
    ranked_ = true;
    texts_.resize(n);
    known_.assign(n, false);
  }
  // With use_ranks: the number of `head` + `rest`, its place `rank`.
  std::uint32_t ranked(std::uint32_t rank, const std::string& head, const std::string& rest) {
    if (!known_[rank]) {
      texts_[rank] = head.empty() ? std::string_view(rest) : own(head, rest);
      known_[rank] = true;
    }
    return rank;
  }
  // The number of `head` + `rest`.
  std::uint32_t id(const std::string& head, const std::string& rest) {
    const auto next = static_cast<std::uint32_t>(texts_.size());
    if (next < few) {
      for (std::uint32_t i = 0; i < next; ++i) {
        const std::string_view t = texts_[i];
        if (t.size() == head.size() + rest.size() && t.compare(0, head.size(), head) == 0 &&
            t.compare(head.size(), rest.size(), rest) == 0) {
          return i;
        }
      }
      texts_.push_back(own(head, rest));
      if (next + 1 == few) {
        for (std::uint32_t i = 0; i < few; ++i) ids_.emplace(texts_[i], i);
      }
      return next;
    }
    scratch_.assign(head).append(rest);
    const auto it = ids_.find(scratch_);
    if (it != ids_.end()) return it->second;
    own_.push_back(scratch_);
    texts_.push_back(own_.back());
    ids_.emplace(texts_.back(), next);
    return next;
  }
  [[nodiscard]] std::string_view text(std::uint32_t id) const { return texts_[id]; }
  [[nodiscard]] std::size_t size() const noexcept { return texts_.size(); }
  // Each text's place among them all in the order of strings, by number.
  [[nodiscard]] const std::vector<std::uint32_t>& ranks() {
    if (ranked_) {
      rank_.resize(texts_.size());
      for (std::uint32_t i = 0; i < rank_.size(); ++i) rank_[i] = i;
    } else {
      (void)place_texts(
          texts_, [](std::string_view t) { return t; }, by_text_, rank_);
    }
    return rank_;
  }

 private:
  std::string_view own(const std::string& head, const std::string& rest) {
    own_.push_back(head);
    own_.back() += rest;
    return own_.back();
  }
  static constexpr std::uint32_t few = 16;
  std::vector<std::string_view> texts_;
  std::deque<std::string> own_;  // the texts copied; a deque: the views stay valid
  std::unordered_map<std::string_view, std::uint32_t> ids_;  // once there are `few`
  std::string scratch_;
  std::vector<std::uint32_t> by_text_;
  std::vector<std::uint32_t> rank_;
  bool ranked_ = false;
  std::vector<bool> known_;  // with use_ranks: which texts are set
};

}  // namespace

// Each node's members grown by the edges out of their states, split into
// components. Every distinct text of a node is read once: its tag asked
// once (in the order the members come, so tags are numbered as they
// settle), its place among the others found once; the members are then
// sorted by that place, the order of their texts.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass, kept whole
void coordinator_t::update_nodes(
    const std::unordered_set<std::uint64_t>& done,
    const std::unordered_map<std::uint64_t, std::vector<edge_t>>& edges) {
  std::unordered_map<std::string, node_t> next;
  const auto merge = [&next](node_t&& n) {
    std::string k = key_of(n);
    auto [it, added] = next.try_emplace(std::move(k));
    if (added) {
      it->second = std::move(n);
      return;
    }
    it->second.count += n.count;
    for (std::size_t i = 0; i < n.members.size(); ++i) {
      it->second.members[i].classes += n.members[i].classes;
    }
  };
  constexpr std::uint32_t not_asked = std::numeric_limits<std::uint32_t>::max();
  std::vector<grown_t> grown;
  // The grown members in order, by their places in `grown` (not moved:
  // they are big, and the first jump grows hundreds of thousands).
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> at_place;  // the counting pass's starts, by place
  text_set_t texts;
  std::vector<std::uint32_t> tags;  // of each text, once asked
  std::string text;                 // a root and a tail, asked for their tag
  // Of each text asked with the program's outcome reader: the reader having
  // read it after the root, for the node whose root it ends.
  std::vector<std::unique_ptr<outcome_reader_t>> readers;
  for (auto& [key, node] : nodes_) {
    bool touched = false;
    for (const member_t& m : node.members) touched = touched || done.contains(m.state);
    if (!touched) {
      merge(std::move(node));
      continue;
    }
    grown.clear();
    texts.clear();
    tags.clear();
    readers.clear();
    // The tag of the root and a text, from the reader that has read the
    // root where the node keeps one, else from the whole text.
    const auto ask = [&](const node_t& of, std::uint32_t id) {
      if (of.reader == nullptr) {
        text.assign(of.root).append(texts.text(id));
        return tag_of(text, false);
      }
      readers.resize(texts.size());
      std::unique_ptr<outcome_reader_t>& r = readers[id];
      r = of.reader->copy();
      r->take(texts.text(id));
      if (!r->settled()) return std::uint32_t{0};
      char out[64] = {};
      r->outcome(out, sizeof out);
      return tag_named(out);
    };
    std::size_t growing = 0;
    for (const member_t& m : node.members) {
      const auto e = done.contains(m.state) ? edges.find(m.state) : edges.end();
      growing += e != edges.end() ? e->second.size() : 1;
    }
    grown.reserve(growing);
    // The grown members are the only member's, in the order of its edges:
    // by state, then the place of the text.
    bool by_edges = false;
    for (member_t& m : node.members) {
      if (!done.contains(m.state)) {
        grown.push_back(grown_t{m.state, texts.id(m.tail, {}), m.tag, &m, nullptr});
        continue;
      }
      const auto e = edges.find(m.state);
      if (e == edges.end()) continue;  // every class of it deadlocked
      // The only member, with many edges: their texts' places are known.
      const auto known = node.members.size() == 1 ? chunk_ranks_.find(m.state) : chunk_ranks_.end();
      if (known != chunk_ranks_.end()) {
        by_edges = true;
        texts.use_ranks(known->second.empty()
                            ? 0
                            : 1 + *std::max_element(known->second.begin(), known->second.end()));
      }
      for (std::size_t k = 0; k < e->second.size(); ++k) {
        const edge_t& x = e->second[k];
        const std::uint32_t id = known != chunk_ranks_.end()
                                     ? texts.ranked(known->second[k], m.tail, *x.chunk)
                                     : texts.id(m.tail, *x.chunk);
        grown_t g{x.to, id, m.tag, &m, &x};
        if (g.tag == 0) {
          tags.resize(texts.size(), not_asked);
          if (tags[g.text] == not_asked) tags[g.text] = ask(node, g.text);
          g.tag = tags[g.text];
        }
        grown.push_back(g);
      }
    }
    // Components: a string and every string that extends it. Sorted, each
    // component's strings follow its shortest one.
    const std::vector<std::uint32_t>& rank = texts.ranks();
    if (by_edges) {
      // Sorted by state already, and the tag follows from the text: a
      // counting pass by place keeps that order within each place.
      at_place.assign(rank.size() + 1, 0);
      for (const grown_t& g : grown) ++at_place[rank[g.text] + 1];
      for (std::size_t r = 1; r < at_place.size(); ++r) at_place[r] += at_place[r - 1];
      order.resize(grown.size());
      for (std::uint32_t k = 0; k < grown.size(); ++k) order[at_place[rank[grown[k].text]]++] = k;
    } else {
      // The same steps as sorting the members themselves: the same order.
      order.resize(grown.size());
      for (std::uint32_t k = 0; k < grown.size(); ++k) order[k] = k;
      std::sort(order.begin(), order.end(), [&rank, &grown](std::uint32_t x, std::uint32_t y) {
        const grown_t& a = grown[x];
        const grown_t& b = grown[y];
        if (a.text != b.text) return rank[a.text] < rank[b.text];
        if (a.state != b.state) return a.state < b.state;
        return a.tag < b.tag;
      });
    }
    const auto sorted = [&grown, &order](std::size_t k) -> grown_t& { return grown[order[k]]; };
    std::size_t i = 0;
    while (i < grown.size()) {
      const std::string_view root = texts.text(sorted(i).text);
      std::size_t j = i + 1;
      for (std::uint32_t last = sorted(i).text; j < grown.size(); ++j) {
        if (sorted(j).text == last) continue;
        if (texts.text(sorted(j).text).compare(0, root.size(), root) != 0) break;
        last = sorted(j).text;
      }
      node_t n;
      n.count = node.count;
      n.members.reserve(j - i);
      std::string tail;  // of the members with the text of sorted(k)
      for (std::size_t k = i; k < j; ++k) {
        grown_t& g = sorted(k);
        if (k == i || g.text != sorted(k - 1).text) tail.assign(texts.text(g.text), root.size());
        if (!n.members.empty() && n.members.back().state == g.state &&
            n.members.back().tag == g.tag && n.members.back().tail == tail) {
          n.members.back().classes += g.classes();
        } else {
          const bool checked = g.edge != nullptr && node.checker != nullptr;
          n.members.push_back(g.edge == nullptr
                                  ? member_t{g.state, tail, g.tag, std::move(g.member->classes),
                                             std::move(g.member->path), nullptr, nullptr}
                                  : member_t{g.state,
                                             tail,
                                             g.tag,
                                             g.classes(),
                                             {},
                                             checked ? g.member : nullptr,
                                             checked ? g.edge : nullptr});
          if (n.members.size() == 1) read_on(node, root, n.members.front(), n);
        }
      }
      std::sort(n.members.begin(), n.members.end(), [](const member_t& a, const member_t& b) {
        if (a.state != b.state) return a.state < b.state;
        if (a.tag != b.tag) return a.tag < b.tag;
        return a.tail < b.tail;
      });
      // Equal members side by side now: fold them.
      std::size_t kept = 0;
      for (member_t& m : n.members) {
        member_t* const last = kept == 0 ? nullptr : &n.members[kept - 1];
        if (last != nullptr && last->state == m.state && last->tag == m.tag &&
            last->tail == m.tail) {
          last->classes += m.classes;
        } else {
          if (&m != &n.members[kept]) n.members[kept] = std::move(m);
          ++kept;
        }
      }
      n.members.erase(n.members.begin() + static_cast<std::ptrdiff_t>(kept), n.members.end());
      bool unsettled = false;
      for (const member_t& m : n.members) unsettled = unsettled || m.tag == 0;
      if (unsettled) {
        const std::uint32_t id = sorted(i).text;
        if (node.reader == nullptr) {
          n.root = std::string(node.root).append(root);
        } else if (root.empty()) {
          n.reader = node.reader;
        } else if (id < readers.size() && readers[id] != nullptr) {
          n.reader = std::move(readers[id]);
        } else {
          std::unique_ptr<outcome_reader_t> r = node.reader->copy();
          r->take(root);
          n.reader = std::move(r);
        }
      }
      merge(std::move(n));
      i = j;
    }
  }
  for (auto& [key, node] : next) {
    for (member_t& m : node.members) settle_path(m);
  }
  nodes_ = std::move(next);
  chunk_ranks_.clear();
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass, kept whole
stateful_report_t coordinator_t::run() {
  const auto started = std::chrono::steady_clock::now();
  start_workers();
  {
    // The start: a state of its own, resumed by starting the program.
    state_t s;
    s.slot = no_slot;
    s.classes = 1;
    states_.emplace(0, std::move(s));
    node_t n;
    n.count = 1;
    n.members.push_back(member_t{0, "", 0, 1, {}});
    if (options_.program.table_checker != nullptr) {
      n.checker = options_.program.table_checker();
      n.checker_key = '\0' + n.checker->key();
    }
    if (options_.outcome_reader != nullptr && options_.program.outcome != nullptr) {
      n.reader = options_.outcome_reader();
    }
    nodes_.emplace(key_of(n), std::move(n));
  }
  std::vector<std::uint64_t> now{0};
  std::int64_t clock_ns = 0;
  // With late threads an instant's graph is too wide to hold (docs/explorer.md).
  const bool late = options_.late >= time_span_t::from_nanoseconds(0);
  bool graph =
      options_.instants == instants_t::graph || (options_.instants == instants_t::by_cost && !late);
  for (;;) {
    ++report_.instants;
    std::unordered_map<std::uint64_t, std::vector<edge_t>> edges;
    const std::uint64_t jobs_before = report_.runs + report_.steps;
    if (graph) {
      explore_graph(now, edges);
      // A step taken alone commutes with every step but one that ends the
      // program: the runs that end before it were left out.
      if (took_alone_ && ended_in_graph_) throw take_nothing_alone_t{report_.instants};
    } else {
      explore_jump(now, edges);
    }
    if (options_.instants == instants_t::by_cost && !late) {
      graph = report_.runs + report_.steps - jobs_before > graph_from * now.size();
    }
    end_jump(edges);
    const std::unordered_set<std::uint64_t> done(now.begin(), now.end());
    update_nodes(done, edges);
    for (const std::uint64_t id : now) {
      const state_t& s = states_.at(id);
      if (s.slot != no_slot) {
        free_slots_.push_back(s.slot);
        const auto [b, e] = by_hash_.equal_range(slots_[s.slot].hash);
        for (auto it = b; it != e; ++it) {
          if (it->second == id) {
            by_hash_.erase(it);
            break;
          }
        }
      }
      states_.erase(id);
    }
    if (frontier_.empty()) break;
    clock_ns = frontier_.begin()->first;
    now = std::move(frontier_.begin()->second);
    frontier_.erase(frontier_.begin());
    std::sort(now.begin(), now.end());
    states_after_.push_back(now.size());
    progress_ns_ = clock_ns;
    progress_states_ = now.size();
    show_progress(true);
  }
  if (options_.progress) std::fputs("\r\033[K", stderr);

  // Every path has ended: count the tables and classes of each ending.
  big_t classes = deadlock_classes_;
  big_t tables = 0;
  big_t span_over = 0;
  std::map<int, big_t> ended;
  std::map<std::string, std::pair<big_t, big_t>> outcomes;
  for (auto& [key, node] : nodes_) {
    std::map<std::uint32_t, std::set<std::string>> tails;  // by tag
    for (const member_t& m : node.members) {
      const std::uint32_t tag = m.tag != 0 ? m.tag : end_tag(node, m.tail);
      tails[tag].insert(m.tail);
      classes += m.classes;
      if (m.state == end_span) {
        span_over += m.classes;
      } else {
        ended[static_cast<int>(end_exit - m.state)] += m.classes;
      }
      if (options_.program.outcome != nullptr && !tag_names_[tag].empty()) {
        outcomes[tag_names_[tag]].first += m.classes;
      }
    }
    if (node.checker != nullptr) {
      // Each distinct end of the tables of this node, checked once.
      std::set<std::string> checked;
      for (const member_t& m : node.members) {
        if (!checked.insert(m.tail).second) continue;
        std::unique_ptr<table_checker_t> c = node.checker->copy();
        if (!c->take(m.tail) || !c->finish()) table_fault(c->why(), m.path);
      }
    }
    for (const auto& [tag, set] : tails) {
      tables += node.count * set.size();
      if (options_.program.outcome != nullptr && !tag_names_[tag].empty()) {
        outcomes[tag_names_[tag]].second += node.count * set.size();
      }
    }
  }
  report_.graphs_again = apart_retries_;
  report_.classes = classes.str();
  report_.tables = tables.str();
  report_.span_over = span_over.str();
  for (const auto& [status, n] : ended) report_.ended[status] = n.str();
  for (const auto& [name, n] : outcomes) report_.outcomes[name] = {n.first.str(), n.second.str()};
  std::vector<std::uint64_t> sorted = states_after_;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    report_.max_states = sorted.back();
    report_.median_states = sorted[sorted.size() / 2];
    report_.last_states = states_after_.back();
  }
  std::stable_sort(report_.found.begin(), report_.found.end(),
                   [](const found_t& a, const found_t& b) {
                     return a.end == run_end_t::deadlock && b.end != run_end_t::deadlock;
                   });
  stop_workers();
  report_.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report_;
}

}  // namespace

stateful_report_t explore_states(const stateful_options_t& options) {
  if (!snapshot_t::supported()) throw std::runtime_error("the stateful mode needs no sanitizer");
  // The outcomes are read here too.
  if (options.program.lateness != nullptr) options.program.lateness(options.late);
  // Each time a jump's graph took steps alone where the program ended
  // itself, from the start again with nothing taken alone there. Where the
  // program ends in no run of a graph, it ends in none without the steps
  // taken alone either (such a step touches nothing the end could see).
  std::set<std::uint64_t> nothing_alone;
  for (;;) {
    try {
      coordinator_t coordinator(options, nothing_alone);
      return coordinator.run();
    } catch (const take_nothing_alone_t& again) {
      nothing_alone.insert(again.instant);
    }
  }
}

}  // namespace railroad::explore
