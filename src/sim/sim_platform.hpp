// sim_platform_t: a simulated clock and a deterministic scheduler behind the
// platform seam, so that the unchanged system runs for simulated days in
// seconds and gives the same output, byte for byte, for the same seed.
//
// Every thread of the system is a fiber on the one OS thread that runs the
// platform (run): "main", which runs the body given to run, and every thread
// started through a start group. Each fiber has a stack of its own, mapped
// when the platform is constructed (max_threads of them, each with a guard
// below it), and its own thread_record_t. The scheduler itself runs on the
// OS thread's own stack, the host: a fiber runs until its next scheduling
// point, a step point (a monitor call begun outside any monitor, a line
// written outside a monitor, a read of system_time outside a monitor; the
// thread stays runnable) or a block (sleep_until a future deadline, park on a
// wake not yet set, wait_forever, a join, or its end), and there switches
// back to the host, which picks the next thread among all the runnable ones
// (the one that stops at a step point included) through its schedule
// observer, by default the seeded chooser (seeded_chooser_t: splitmix64; the
// same seed gives the same choices on every machine and library), and
// switches to it. What runs from one scheduling point to the next is a step
// (schedule.hpp); the platform records what each step touched. Under the
// seeded chooser alone (which reads no step record) the fiber makes the
// host's choice itself, the same draw: it goes on where it is drawn again,
// and else switches straight to the fiber drawn (moving the clock on first
// if none can run); only the end of the run goes back to the host.
//
// The clock stands still while any thread can run. When none can, it jumps to
// the earliest deadline of a sleeper and every sleeper due then becomes
// runnable. Nothing sleeps for real and nothing polls.
//
// run() returns to its caller, on the host, with how the run ended:
// - span_over (after the at_end hook), when the next jump of the clock would
//   pass the end of the run; all_done (after at_end), when every thread has
//   finished or waits for ever; lines written so far stay written; status 0;
// - deadlock, naming every blocked thread and where it waits on standard
//   error, when no thread can run, none is asleep and one is parked;
//   exit_status::deadlock;
// - process_ended, when a thread of the system ended the process
//   (end_process: a range error, standard output lost) with that status;
// - stopped, when the observer asked for it (schedule_observer_t::stop).
// The fibers are left where they stood: the caller ends the process with the
// status (or puts memory back as it was before the run, for another run).
// With fine steps a thread may lose its turn while it holds a monitor's lock.
// A thread whose next step begins by taking a lock that another thread holds
// (a monitor call begun at a step point, or a wait for a lock that resumes)
// cannot run until that lock is released: it is neither offered to the
// observer nor drawn, and nothing of it enters the record of any step but
// this: the step that releases the lock wakes it (step_record_t::woke), and
// its step says which lock it begins by taking (takes_lock). One that wants
// a held lock in the middle of a step (a hand-over, a call inside a monitor)
// parks there, its step ending, until the release. A run in which no thread
// can run, none is asleep, and one waits for a lock (or is parked) is a
// deadlock.
// A thread that blocks while it holds a monitor lock aborts the process,
// naming the thread (under a one-at-a-time scheduler it would hang the run);
// a fiber that overflows its stack into its guard ends the process by
// SIGSEGV, after a line on standard error that names the thread.
//
// Everything is sized at construction (at most max_threads threads): nothing
// is allocated or mapped once the system runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "concurrency/platform.hpp"
#include "concurrency/sanitizers.hpp"
#include "concurrency/time.hpp"
#include "sim/schedule.hpp"

// Under clang's ThreadSanitizer a switch of fibers orders nothing, and the
// platform orders memory only where two steps are ordered (sim_platform.cpp).
#if defined(RAILROAD_TSAN) && defined(__clang__)
#define RAILROAD_SIM_ORDERS_FOR_TSAN 1
#endif

namespace railroad::sim {

using concurrency::time_point_t;
using concurrency::time_span_t;

// A fixed, seeded generator: splitmix64. Draws reduce by multiply-and-shift of
// the upper 32 bits, the same everywhere.
class generator_t {
 public:
  explicit constexpr generator_t(std::uint64_t seed) noexcept : state_(seed) {}
  constexpr std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in 0 .. n - 1, for 0 < n < 2^32.
  constexpr std::uint32_t below(std::uint32_t n) noexcept {
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
  }

 private:
  std::uint64_t state_;
};

struct sim_options_t {
  // How long the run lasts, from the clock's reading at run().
  time_span_t length = time_span_t::from_nanoseconds(0);
  std::uint64_t seed = 1;
  // Runs on the host just before run() returns span_over or all_done; it
  // must not block.
  void (*at_end)() noexcept = nullptr;
  // Picks the thread at every scheduling point instead of the seeded
  // chooser, and hears of every step and jump of the clock; it must outlive
  // the run.
  schedule_observer_t* observer = nullptr;
  // Steps as fine as the program's own atomicity: a scheduling point also
  // before every access to a shared variable and every line, inside monitors
  // too, where a thread may lose its turn while it holds a monitor (another
  // whose step begins by taking that monitor cannot run until its release;
  // see above). Off: those fine
  // points are no scheduling points, only the coarse ones are (a monitor call
  // begun outside monitors, a line written outside them, a read of a shared
  // variable outside them that the program marks as one).
  bool fine_steps = false;
  // Threads may run late by up to this span; negative: never. The clock
  // moves on only when no thread can run, unless this is 0 or more: then it
  // may also move on, to the earliest deadline of a sleeper (not past the
  // end of the run), at a scheduling point where threads can run, if every
  // runnable thread became ready at most `late` before that deadline. A
  // thread becomes ready when it starts, its sleep ends or it is woken; a
  // step that ends at a step point keeps it ready since then. The move is a
  // choice of the observer (clock_move, schedule.hpp); where no thread can
  // run and a sleeper is due within the run, the move is offered alone.
  time_span_t late = time_span_t::from_nanoseconds(-1);
};

// The default schedule observer: at a point where two or more threads can
// run, draws one with the generator, by its position in the order in which
// they became runnable; a lone runnable thread draws nothing.
class seeded_chooser_t final : public schedule_observer_t {
 public:
  explicit constexpr seeded_chooser_t(std::uint64_t seed) noexcept : generator_(seed) {}
  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    return choose_among(runnable, runnable, n, stop);
  }
  // At a fine point (go_on) the thread goes on, drawing nothing: the seeded
  // schedules are those of the coarse points alone.
  std::uint8_t choose_among(const std::uint8_t*, const std::uint8_t* by_readiness, std::size_t n,
                            std::uint8_t go_on) noexcept override {
    if (go_on != stop) return go_on;
    return n > 1 ? by_readiness[draw(n)] : by_readiness[0];
  }
  // The position drawn among n > 1 runnable slots by readiness.
  std::size_t draw(std::size_t n) noexcept {
    return generator_.below(static_cast<std::uint32_t>(n));
  }
  void step_done(const step_record_t&) noexcept override {}
  void clock_jumped(std::int64_t, std::uint32_t) noexcept override {}

 private:
  generator_t generator_;
};

// Where a thread of the simulated platform is, for inspection between steps.
enum class thread_state_t : std::uint8_t {
  unknown,  // not a thread of this platform
  runnable,
  running,
  asleep,
  parked,  // in a monitor's entry, its start group or a join
  forever,
  finished,
};

// What the scheduler counted, for tests and benchmarks.
struct sim_counts_t {
  std::uint64_t switches = 0;  // steps that ran another thread than the step before
  std::uint64_t jumps = 0;     // moves of the clock
};

// How a run ended (see above), and the exit status it calls for.
enum class sim_end_t : std::uint8_t { span_over, all_done, deadlock, process_ended, stopped };
struct sim_outcome_t {
  sim_end_t end = sim_end_t::span_over;
  int status = 0;
};

class sim_platform_t final : public concurrency::platform_t {
 public:
  static constexpr std::size_t max_threads = 16;
  // Each fiber's stack, and the inaccessible guard mapped below it.
  static constexpr std::size_t stack_size = std::size_t{1} << 20;
  static constexpr std::size_t guard_size = std::size_t{64} << 10;
  // The reading of the clock at run(); any fixed value would do.
  static constexpr time_point_t origin = time_point_t::from_nanoseconds(1'000'000'000'000);
  // Whether ThreadSanitizer is built in and sees only the orders the
  // platform gives (a monitor's lock, a wake, a registered shared variable's
  // access, a jump of the clock): then a data race it reports is a shared
  // access that no footprint records.
#if defined(RAILROAD_SIM_ORDERS_FOR_TSAN)
  static constexpr bool orders_for_tsan = true;
#else
  static constexpr bool orders_for_tsan = false;
#endif

  // Maps the fibers' stacks; aborts if they cannot be had.
  explicit sim_platform_t(const sim_options_t& options) noexcept;
  ~sim_platform_t() override;

  // Makes this the platform in use and runs `body(context)` as the thread
  // "main", and every thread it starts, until the run ends; then returns how
  // (above). Call once per process (or per restored copy of its memory), on
  // the thread that constructed the platform, before any thread of the
  // system starts. If the body returns, main waits for ever.
  using body_t = void (*)(void* context);
  [[nodiscard]] sim_outcome_t run(body_t body, void* context) noexcept;
  template <class F>
  [[nodiscard]] sim_outcome_t run(F& body) noexcept {
    return run([](void* f) { (*static_cast<F*>(f))(); }, &body);
  }

  [[nodiscard]] time_point_t now() noexcept override;
  // The middle of the clock's cell in `grid`, one reading per cell. With late
  // threads a read of the grid, if it is registered (grid_enrolled), else of
  // the exact time (clock_object).
  [[nodiscard]] time_point_t now_in(const concurrency::clock_grid_t& grid) noexcept override;
  // Blocks (switches to the next thread) unless `deadline` is not in the future.
  void sleep_until(time_point_t deadline) noexcept override;
  // Blocks until `w` is set; returns at once if it is set already.
  void park(concurrency::wake_t& w) noexcept override;
  // Makes the thread parked on `w` runnable; never switches.
  void unpark(concurrency::wake_t& w) noexcept override;
  // Gives `t` the next fiber, runnable; it first runs when the scheduler
  // picks it. When its body returns, a thread waiting to join it becomes
  // runnable and the fiber is done.
  void start_thread(concurrency::thread_t& t) noexcept override;
  // Blocks until `t` has finished.
  void join_thread(concurrency::thread_t& t) noexcept override;
  void release_thread(concurrency::thread_t& t) noexcept override;
  [[noreturn]] void wait_forever() noexcept override;
  // The running fiber's record; on the host (an observer), the host's.
  [[nodiscard]] concurrency::thread_record_t& current() noexcept override;
  // Ends the run: back to the host, which returns process_ended.
  [[noreturn]] void end_process(int status) noexcept override;

  [[nodiscard]] bool observes_steps() const noexcept override { return true; }
  // Footprints for every observer but the seeded chooser, which reads none
  // (but under orders_for_tsan, whose orders are the footprints').
  [[nodiscard]] bool records_footprints() const noexcept override { return !seeded_shortcuts(); }
  [[nodiscard]] bool observes_fine_steps() const noexcept override { return options_.fine_steps; }
  // A scheduling point unless the caller holds a monitor lock.
  void step(concurrency::step_kind_t kind, const concurrency::monitor_t* monitor) noexcept override;
  // Monitors take bits in the order they are constructed (at most
  // max_monitors live at once).
  void monitor_created(const concurrency::monitor_t& m) noexcept override;
  void monitor_destroyed(const concurrency::monitor_t& m) noexcept override;
  void monitor_used(const concurrency::monitor_t& m) noexcept override;
  // A read of the monitor, where the step did not take it (schedule.hpp).
  void monitor_released(const concurrency::monitor_t& m) noexcept override;
  // Shared variables take the bits from max_monitors on, in the order they
  // register (at most max_shared_variables).
  void shared_enrolled(const concurrency::shared_variable_t& v) noexcept override;
  // Clock grids, at most max_grids; each is a shared variable too.
  static constexpr std::size_t max_grids = 4;
  void grid_enrolled(const concurrency::clock_grid_t& g) noexcept override;
  void shared_step(const concurrency::shared_variable_t& v, concurrency::access_t how,
                   bool coarse) noexcept override;
  void touched(const concurrency::shared_variable_t& v,
               concurrency::access_t how) noexcept override;
  // The running thread takes `lock`: every other whose next step begins by
  // taking it can no longer run. Wanted in the middle of a step while
  // another holds it (one that lost its turn at a fine point inside its
  // monitor), the thread parks until it is released.
  void lock_wanted(const void* lock) noexcept override;
  // Every thread that waits for `lock` can run again, woken by this step.
  void lock_released(const void* lock) noexcept override;

  // The platform installed in this process, if any.
  [[nodiscard]] static sim_platform_t* installed() noexcept;
  // The name of the monitor that has or had bit `i`; nullptr if none had.
  [[nodiscard]] const char* monitor_name(std::size_t i) const noexcept;
  // The shared variable registered `i`-th; nullptr if none was.
  [[nodiscard]] const concurrency::shared_variable_t* shared_variable(std::size_t i) const noexcept;
  // Where thread `t` is now. Only the running thread may ask.
  [[nodiscard]] thread_state_t state_of(const concurrency::thread_t& t) const noexcept;
  // The name of the thread in `slot` ("main" for 0), or "" for a free slot.
  [[nodiscard]] const char* thread_name(std::size_t slot) const noexcept;

  // With late threads, while the observer hears of a move of the clock
  // (clock_jumped), what the move touched: it writes the clock
  // (clock_object), reads every registered grid (its base decides the
  // cells) and writes each grid whose cell the move changed. A read through
  // a grid conflicts with the move only then.
  [[nodiscard]] footprint_t move_footprint() const noexcept { return books_.current.touched; }

  // The operation the next step of slot `slot` begins with
  // (step_kind_t::thread_start: the slot has not run yet).
  [[nodiscard]] concurrency::step_kind_t next_kind(std::size_t slot) const noexcept;

  // With late threads: when runnable slot `slot` became ready (late).
  [[nodiscard]] time_point_t ready_since(std::size_t slot) const noexcept {
    return ready_since_[slot];
  }

  // Only the running thread may read them.
  [[nodiscard]] sim_counts_t counts() const noexcept { return books_.counts; }
  [[nodiscard]] time_point_t end() const noexcept { return end_; }

  // The memory of every fiber's stack and guard, mapped at construction. A
  // run leaves nothing there that the next one reads: each fiber starts on a
  // fresh context at the top of its stack, so a process that puts its memory
  // back between runs may leave these out.
  [[nodiscard]] const void* stacks() const noexcept { return stacks_; }
  [[nodiscard]] std::size_t stacks_size() const noexcept { return mapped_; }

  // The part of slot `slot`'s stack below where its fiber stands, which no
  // frame uses: [low, live). The whole stack of a finished fiber or of a
  // slot no thread has taken; empty for the running fiber. Read on the host,
  // between steps.
  struct dead_stack_t {
    const unsigned char* low = nullptr;
    const unsigned char* live = nullptr;
  };
  [[nodiscard]] dead_stack_t dead_stack(std::size_t slot) const noexcept;
  // What the platform keeps only to count and record (its counters, the
  // step being recorded): no later step reads it. [begin, begin + size).
  struct bookkeeping_t {
    const void* begin = nullptr;
    std::size_t size = 0;
  };
  [[nodiscard]] bookkeeping_t counters() const noexcept {
    return {&books_.counts, sizeof books_.counts};
  }
  [[nodiscard]] bookkeeping_t step_record() const noexcept {
    return {&books_.current, sizeof books_.current};
  }
  // The slot that ran last and how its step ended: at rest, each is set anew
  // before it is read.
  [[nodiscard]] bookkeeping_t last_running() const noexcept {
    return {&books_.running, sizeof books_.running};
  }
  [[nodiscard]] bookkeeping_t last_end() const noexcept {
    return {&books_.yielded, sizeof books_.yielded};
  }

  // Puts the runnable and the sleeping slots in ascending order. Under an
  // observer their order decides nothing (choose sees the runnable slots
  // sorted; sleepers due together all wake at once), so equal states at rest
  // become equal in memory. Call it on the host, from the observer.
  void sort_queues() noexcept;

  // Whether `address` lies in a fiber's guard; the name of that fiber's
  // thread (or of the slot, if none has started there yet) if so.
  [[nodiscard]] const char* guard_owner(const void* address) const noexcept;

 private:
  enum class state_t : std::uint8_t { free, runnable, running, asleep, parked, forever, finished };

  struct slot_t {
    concurrency::thread_t* thread = nullptr;
    const char* name = "";
    const char* where = "";                     // what a sleeping or waiting thread waits for
    const concurrency::wake_t* wake = nullptr;  // what a parked thread waits on
    concurrency::wake_t* joiner = nullptr;      // a thread waiting to join this one
    state_t state = state_t::free;
    // How the thread's next step begins, and on which monitor's bit.
    concurrency::step_kind_t next_kind = concurrency::step_kind_t::thread_start;
    std::uint8_t next_object = 0xff;
    time_point_t deadline;
    void* context = nullptr;     // the fiber, where it stands while it does not run
    void* fake_stack = nullptr;  // AddressSanitizer's, while it does not run
    void* tsan_fiber = nullptr;  // ThreadSanitizer's
    concurrency::thread_record_t record;
    const void* held[8] = {};  // the locks it holds, oldest first
    std::size_t held_count = 0;
    const void* wants = nullptr;               // the lock it waits for, parked
    concurrency::wake_t* lock_wake = nullptr;  // the wake it waits on for that lock
    // With fine steps, the lock its next step begins by taking, and that
    // monitor's bit: while another thread holds it, it cannot run.
    const void* next_lock = nullptr;
    std::uint8_t next_lock_object = 0xff;
    // Runnable, but locked out by that lock at the last scheduling point:
    // it keeps its place among the runnable slots and is not offered.
    bool locked_out = false;
  };
  static constexpr std::size_t max_locks_held = 8;

  [[nodiscard]] std::size_t self() const noexcept;
  void check_no_lock_held(const char* where) const noexcept;
  void make_runnable(std::size_t slot) noexcept;
  // As a step ends (fine steps): which runnable slots are locked out now.
  // One locked out no longer is woken by the step; one made runnable by it
  // and locked out was not. Only here: a lock taken and released within the
  // step, or a thread locked out and let in again within it, changes no
  // record, no order of the runnable slots and no readiness.
  void note_locked_out() noexcept;
  // The runnable slots that can run: not locked out.
  [[nodiscard]] std::size_t can_run() const noexcept { return runnable_count_ - locked_out_count_; }
  // The slots that can run, in ascending order and by readiness; their number.
  std::size_t list_runnable(std::uint8_t* sorted, std::uint8_t* by_readiness) const noexcept;
  // The bit of the monitor whose lock is `lock`; 0xff if none has it.
  [[nodiscard]] std::uint8_t object_of_lock(const void* lock) const noexcept;
  // A step point of the running thread: its next step begins with `kind` on
  // `object`, by taking `lock` if not null; at a fine one the chooser may
  // let it go on.
  void stop_at(step_kind_t kind, std::uint8_t object, bool fine, const void* lock) noexcept;
  // Under the seeded chooser: draws the next thread at the running thread's
  // step point; true if it goes on, else the one drawn is left in drawn_ for
  // the host.
  [[nodiscard]] bool seeded_goes_on(bool fine) noexcept;
  // Whether the seeded chooser's shortcuts are taken: no step record, no
  // footprints, the choice made on the fiber, and from fiber to fiber. Not under orders_for_tsan,
  // where each step must end on the host with its footprint ordered, nor
  // with late threads, whose moves of the clock the host offers.
  [[nodiscard]] bool seeded_shortcuts() const noexcept {
    return !orders_for_tsan && !late_ && observer_ == &seeded_;
  }
  // park without its check: a thread may wait for a lock while it holds others.
  void wait_on(concurrency::wake_t& w) noexcept;
  [[nodiscard]] std::size_t holder_of(const void* lock) const noexcept;  // none if free
  // The running thread `me` has ended its step with `end`: back to the host,
  // which picks the next thread; returns when `me` runs again (never for
  // ends after which it does not).
  void switch_from(std::size_t me, step_end_t end) noexcept;
  // A fresh fiber in `slot`, to start at fiber_main when first run.
  void prepare_fiber(std::size_t slot) noexcept;
  static void fiber_main(void* from, void* keep_at) noexcept;
  void run_fiber(std::size_t slot) noexcept;  // on the host: until a fiber switches back
  void to_host(bool for_good) noexcept;       // on the running fiber
  // Under seeded_shortcuts, on the fiber of `me` whose step ended: what the
  // host would do next (the clock moved on if no thread can run, the next
  // thread drawn, counted and made the running one; no step record), or
  // none where the run ends, which the host does.
  [[nodiscard]] std::size_t seeded_next() noexcept;
  // From the fiber of `me` straight to the running one (seeded_next).
  void to_fiber(std::size_t me, bool for_good) noexcept;
  // On a fiber, just after it runs again: every switch passes where the
  // context switched from (`from`) is to be kept (host_, or its slot's
  // context), and the side switched to keeps it there.
  void after_switch_in(void* from, void* keep_at, bool first) noexcept;
  [[nodiscard]] std::size_t take_next() noexcept;       // none when the run ends
  [[nodiscard]] std::size_t take_next_late() noexcept;  // the same, with late threads
  // The slot the observer picks among the n runnable ones, or stop.
  [[nodiscard]] std::uint8_t observers_pick(std::size_t n) noexcept;
  // Takes `pick` out of the runnable slots; aborts if it is not one.
  [[nodiscard]] std::size_t take_runnable(std::uint8_t pick) noexcept;
  void begin_step(std::size_t slot) noexcept;
  // The bit of monitor `m`; a monitor constructed before the platform was
  // installed takes one at its first use.
  [[nodiscard]] std::uint8_t bit_of(const concurrency::monitor_t& m) noexcept;
  // The bit of `v`, registering it if it is not yet.
  [[nodiscard]] std::uint8_t bit_of(const concurrency::shared_variable_t& v) noexcept;
  [[nodiscard]] std::size_t slot_of(const concurrency::thread_t& t) const noexcept;
  // False when the run ends instead.
  [[nodiscard]] bool advance_clock() noexcept;
  // Of the sleepers, at least one.
  [[nodiscard]] bool enrolled(const concurrency::clock_grid_t& g) const noexcept;
  [[nodiscard]] time_point_t earliest_deadline() const noexcept;
  // Moves the clock on to `earliest` (of the sleepers, within the run) and
  // wakes every sleeper due then.
  void jump_to(time_point_t earliest) noexcept;
  // With late threads: whether the clock may move on now (see late).
  [[nodiscard]] bool clock_may_move() const noexcept;
  // With late threads: the running step reads the clock (clock_object): it
  // reads the time, sleeps, or makes a thread ready, which a move of the
  // clock before it would change.
  void reads_clock() noexcept;
  void end_run(sim_end_t end) noexcept;
  void report_deadlock() noexcept;
  // ThreadSanitizer's order of steps (orders_for_tsan; else nothing). An
  // access of `v` by the running thread comes after the steps before it
  // that wrote `v` (a write: that touched it).
  void order_access(const concurrency::shared_variable_t& v, concurrency::access_t how) noexcept;
  void order_step_end() noexcept;         // on the running fiber, as its step ends
  void order_all_before_host() noexcept;  // on the host: after every step so far

  const sim_options_t options_;
  seeded_chooser_t seeded_;
  schedule_observer_t* const observer_;
  time_point_t now_ = origin;
  time_point_t end_;

  slot_t slots_[max_threads];
  std::size_t slot_count_ = 0;
  std::size_t runnable_[max_threads] = {};  // slots, in the order they became runnable
  std::size_t runnable_count_ = 0;
  std::size_t locked_out_count_ = 0;      // of the runnable slots (note_locked_out)
  std::size_t asleep_[max_threads] = {};  // slots, in the order they fell asleep
  std::size_t asleep_count_ = 0;

  const concurrency::monitor_t* monitors_[max_monitors] = {};  // live monitors by bit
  const char* monitor_names_[max_monitors] = {};               // names of every bit given
  std::size_t monitor_count_ = 0;                              // bits given so far
  const concurrency::shared_variable_t* shared_[max_shared_variables] = {};
  std::size_t shared_count_ = 0;
  const concurrency::clock_grid_t* grids_[max_grids] = {};
  std::size_t grid_count_ = 0;

  // The host and the fibers.
  body_t body_ = nullptr;
  void* body_context_ = nullptr;
  std::size_t mapped_ = 0;
  unsigned char* stacks_ = nullptr;  // max_threads times guard and stack, lowest first
  void* host_ = nullptr;             // the host, where it stands while a fiber runs
  bool on_host_ = true;              // false while a fiber runs
  bool from_host_ = false;           // the last switch was the host's
  std::uintptr_t host_thread_ = 0;
  const void* host_stack_bottom_ = nullptr;  // for AddressSanitizer
  std::size_t host_stack_size_ = 0;
  void* host_fake_stack_ = nullptr;
  void* host_tsan_fiber_ = nullptr;
  bool fine_ = false;                // it ended at a fine point
  std::size_t drawn_ = max_threads;  // the next slot, drawn on a fiber; none
  bool ended_ = false;
  sim_outcome_t outcome_;
  concurrency::thread_record_t host_record_;
  // With late threads: when each runnable slot became ready (zero for the
  // others, so that equal states at rest are equal in memory).
  bool late_ = false;
  time_point_t ready_since_[max_threads] = {};

  // What is kept only to count and record, on pages of its own: a page of
  // the platform holds either state or bookkeeping, so that the state's
  // pages are alike in two runs that counted apart.
  struct alignas(4096) books_t {
    sim_counts_t counts;
    step_record_t current;    // the step that runs now, recorded with an observer
    std::size_t running = 0;  // the slot that runs, or ran last
    step_end_t yielded = step_end_t::step_point;  // how the last step ended
  };
  books_t books_;
};

}  // namespace railroad::sim
