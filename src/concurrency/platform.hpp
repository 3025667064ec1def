// The seam between the system and the machine it runs on.
//
// Every use of the clock and every point where a thread of the system blocks
// goes through platform(): reading the clock, sleeping until an absolute time,
// a caller parked until its monitor call is finished (and its release), the
// creator of a start group waiting for its members, and the final wait for
// ever. The real platform maps these onto the monotonic clock, futexes and
// clock_nanosleep; a simulated platform can put a clock and a scheduler of its
// own behind the same calls and run the unchanged system on them.
//
// Step points and footprints: a platform that runs one thread at a time can
// let another thread run before each operation that other threads can see or
// change (a monitor call begun outside any monitor, a line written outside a
// monitor, a read of a shared variable outside a monitor), and record what
// each step touched. The system reports them through step_point,
// monitor_used and its shared variables (shared_variable_t below); they reach
// the platform only when it asked for them (observes_steps), so the real
// platform pays the test of one flag.
//
// How a thread of the system runs is the platform's business too: the real
// platform gives each its own OS thread, a simulated one may run them all as
// fibers on one. State a thread keeps for itself (its part-line of output,
// the monitors its hand-overs hold, the count of locks it holds) lives in the
// thread's record (thread_record_t), which the platform gives through
// current(): never in thread_locals, which fibers would share.
//
// The platform is chosen once, before the first thread of the system starts,
// and never changes afterwards.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "concurrency/time.hpp"

namespace railroad::concurrency {

class thread_t;
class monitor_t;
struct held_link_t;  // a hand-over in progress (monitor.cpp)

// The state one thread of the system keeps for itself. Constant-initialised,
// so the real platform's thread_local copy needs no guard on first use.
struct thread_record_t {
  // The longest line a thread can gather, end of line included.
  static constexpr std::size_t line_capacity = 256;

  int locks_held = 0;                         // mutex_t locks held now
  const held_link_t* handing_over = nullptr;  // innermost hand-over in progress
  std::size_t line_size = 0;                  // of the line being gathered
  char line[line_capacity] = {};
};

// The operation a thread begins at a step point, or how its step began.
enum class step_kind_t : std::uint8_t {
  thread_start,    // the thread's first step
  resume,          // the thread runs again after it blocked
  entry_call,      // an entry call begun outside any monitor
  procedure_call,  // a procedure call begun outside any monitor
  line,            // a line written (inside a monitor too)
  shared_read,     // a shared variable read (object: the variable)
  shared_write,    // a shared variable written (object: the variable)
};

enum class access_t : std::uint8_t { read, write };
class shared_variable_t;
class clock_grid_t;

// A one-shot semaphore for exactly one waiting thread: the thread parks on it
// until another thread (or the thread itself, earlier) sets it. It lives in the
// waiter's frame; once set, the setter no longer touches it.
class wake_t {
 public:
  wake_t() noexcept = default;
  wake_t(const wake_t&) = delete;
  wake_t& operator=(const wake_t&) = delete;

  // True once set; what the setter wrote before setting is visible afterwards.
  [[nodiscard]] bool is_set() const noexcept { return word.load(std::memory_order_acquire) == set; }

  // The rest belongs to the platform.
  static constexpr std::uint32_t clear = 0;
  static constexpr std::uint32_t set = 1;
  static constexpr std::uint32_t sleeping = 2;
  std::atomic<std::uint32_t> word{clear};
  void* waiter = nullptr;  // the parked thread, for platforms that need to know it
  // What the waiter waits for, set by the waiter's side before it parks; a
  // platform that can tell names it when no thread can run any more.
  const char* where = "parked";
};

class platform_t {
 public:
  platform_t() = default;
  platform_t(const platform_t&) = delete;
  platform_t& operator=(const platform_t&) = delete;
  virtual ~platform_t() = default;

  // Reads the monotonic clock. Never blocks.
  [[nodiscard]] virtual time_point_t now() noexcept = 0;

  // Reads the clock for a caller that uses the reading only through
  // grid.cell() (clock_grid_t below): the reading lies in the clock's cell,
  // and may be any point of it, the same for every reading in that cell. By
  // default now(); the real platform gives the clock's own reading. Never
  // blocks.
  [[nodiscard]] virtual time_point_t now_in(const clock_grid_t& grid) noexcept;

  // Blocks the calling thread until the clock reads `deadline` or later;
  // returns at once for a deadline already past. A deadline, never a span, so
  // time spent elsewhere does not add up.
  virtual void sleep_until(time_point_t deadline) noexcept = 0;

  // Blocks the calling thread until `w` is set; returns at once if it is set
  // already. Each wake_t is parked on by one thread, at most once.
  virtual void park(wake_t& w) noexcept = 0;

  // Sets `w` and releases the thread parked on it, if any, and no other. Never
  // blocks. After it, `w` may already be gone.
  virtual void unpark(wake_t& w) noexcept = 0;

  // Starts `t`: on a thread of its own it calls t.execute() (its set-up and
  // body), then ends. Called by t's start group, once; never blocks.
  virtual void start_thread(thread_t& t) noexcept = 0;
  // Blocks until the thread `t` started has ended. Called at most once.
  virtual void join_thread(thread_t& t) noexcept = 0;
  // The object of `t`, started and never joined, is going: the thread goes
  // on (or has ended) without it.
  virtual void release_thread(thread_t& t) noexcept = 0;

  // Blocks the calling thread for ever.
  [[noreturn]] virtual void wait_forever() noexcept = 0;

  // The record of the calling thread. Never blocks. By default each OS
  // thread's own.
  [[nodiscard]] virtual thread_record_t& current() noexcept;

  // Ends the process with `status` (exit_status.hpp) at once, for a failure
  // of the system that nothing can carry on after (a range error, standard
  // output lost). By default _exit; a simulated platform ends its run there
  // and hands the status to whoever ran it.
  [[noreturn]] virtual void end_process(int status) noexcept;

  // Whether the step hooks below are wanted; read once, by use_platform.
  [[nodiscard]] virtual bool observes_steps() const noexcept { return false; }
  // Of a platform that observes steps, whether it records footprints
  // (monitor_used, touched) and whether it wants the fine step points (the
  // accesses to shared variables that are no coarse point); read once, by
  // use_platform. Without them their hooks are not called.
  [[nodiscard]] virtual bool records_footprints() const noexcept { return observes_steps(); }
  [[nodiscard]] virtual bool observes_fine_steps() const noexcept { return observes_steps(); }
  // A step point: the calling thread is about to begin `kind` (on `monitor`
  // for monitor calls). May block while other threads run. Calls are begun
  // outside monitors only; a line may be written inside one too (a fine
  // point, below).
  virtual void step(step_kind_t kind, const monitor_t* monitor) noexcept {
    (void)kind;
    (void)monitor;
  }
  // Monitors as they are constructed and destroyed, each taking of a
  // monitor's lock (an entry call, a procedure, a hand-over into it) and
  // each release of it (just before).
  virtual void monitor_created(const monitor_t& m) noexcept { (void)m; }
  virtual void monitor_destroyed(const monitor_t& m) noexcept { (void)m; }
  virtual void monitor_used(const monitor_t& m) noexcept { (void)m; }
  virtual void monitor_released(const monitor_t& m) noexcept { (void)m; }
  // A shared variable registered (shared_variable_t::enroll), in order.
  virtual void shared_enrolled(const shared_variable_t& v) noexcept { (void)v; }
  // A clock grid registered (clock_grid_t::enroll), in order.
  virtual void grid_enrolled(const clock_grid_t& g) noexcept { (void)g; }
  // A step point before the calling thread reads or writes `v`. A coarse one
  // (`coarse`, and no monitor held) is where a thread of the system may lose
  // its turn in any schedule; a fine one is where it may lose it only in a
  // schedule as fine as the program's own atomicity (a seeded platform may
  // let the thread go on there).
  virtual void shared_step(const shared_variable_t& v, access_t how, bool coarse) noexcept {
    (void)v;
    (void)how;
    (void)coarse;
  }
  // Around each taking of a mutex_t lock (before) and each release (after),
  // by the calling thread, where the platform observes fine steps (only there
  // can a thread lose its turn while it holds a lock). Such a platform runs
  // a thread whose step begins by taking a lock (a monitor call begun at a
  // step point) only while no other holds it; one that wants a lock another
  // holds in the middle of a step (a hand-over, a call inside a monitor)
  // waits (blocks) there until it is released.
  virtual void lock_wanted(const void* lock) noexcept { (void)lock; }
  virtual void lock_released(const void* lock) noexcept { (void)lock; }
  // A shared variable read or written by the calling thread.
  virtual void touched(const shared_variable_t& v, access_t how) noexcept {
    (void)v;
    (void)how;
  }
};

// The machine's own clock, threads and futexes.
[[nodiscard]] platform_t& real_platform() noexcept;

// A platform that passes every operation on to the real one; tests and tools
// derive from it and override only what they watch or change.
class forwarding_platform_t : public platform_t {
 public:
  [[nodiscard]] time_point_t now() noexcept override { return real_platform().now(); }
  void sleep_until(time_point_t deadline) noexcept override {
    real_platform().sleep_until(deadline);
  }
  void park(wake_t& w) noexcept override { real_platform().park(w); }
  void unpark(wake_t& w) noexcept override { real_platform().unpark(w); }
  void start_thread(thread_t& t) noexcept override { real_platform().start_thread(t); }
  void join_thread(thread_t& t) noexcept override { real_platform().join_thread(t); }
  void release_thread(thread_t& t) noexcept override { real_platform().release_thread(t); }
  [[noreturn]] void wait_forever() noexcept override {
    real_platform().wait_forever();
    __builtin_unreachable();  // a virtual call does not carry [[noreturn]]
  }
};

// The platform in use: the real one unless use_platform chose another.
namespace detail {
// The platform chosen by use_platform; none: the real one. Inline, since
// every lock, line and step asks for it.
inline std::atomic<platform_t*> chosen_platform{nullptr};
}  // namespace detail
[[nodiscard]] inline platform_t& platform() noexcept {
  platform_t* const p = detail::chosen_platform.load(std::memory_order_relaxed);
  return p != nullptr ? *p : real_platform();
}

// Chooses the platform. Call it before any thread of the system starts.
void use_platform(platform_t& p) noexcept;

namespace detail {
// Set by use_platform from the platform's observes_steps, records_footprints
// and observes_fine_steps.
inline std::atomic<bool> steps_observed{false};
inline std::atomic<bool> footprints_observed{false};
inline std::atomic<bool> fine_steps_observed{false};
// Where one OS thread runs every thread of the system, the record of the one
// that runs now, which that platform keeps here at each switch; null where
// each thread of the system is an OS thread of its own.
inline thread_record_t* running_record = nullptr;
}  // namespace detail

[[nodiscard]] inline bool steps_observed() noexcept {
  return detail::steps_observed.load(std::memory_order_relaxed);
}
// Only where steps_observed().
[[nodiscard]] inline bool footprints_observed() noexcept {
  return detail::footprints_observed.load(std::memory_order_relaxed);
}
[[nodiscard]] inline bool fine_steps_observed() noexcept {
  return detail::fine_steps_observed.load(std::memory_order_relaxed);
}

// Whether one OS thread runs every thread of the system now, one at a time
// (a platform of fibers, while they run): no other thread runs between a
// thread's step points.
[[nodiscard]] inline bool one_os_thread() noexcept { return detail::running_record != nullptr; }

// The calling thread's record (platform_t::current), without a call where
// the platform keeps it in detail::running_record. Never blocks.
[[nodiscard]] inline thread_record_t& current_record() noexcept {
  thread_record_t* const r = detail::running_record;
  return r != nullptr ? *r : platform().current();
}

// Ends the process through the platform in use (platform_t::end_process).
[[noreturn]] inline void end_process(int status) noexcept {
  platform().end_process(status);
  __builtin_unreachable();  // a virtual call does not carry [[noreturn]]
}

// The hooks the system calls; nothing unless the platform observes steps.
inline void step_point(step_kind_t kind, const monitor_t* monitor = nullptr) noexcept {
  if (steps_observed()) [[unlikely]] {
    platform().step(kind, monitor);
  }
}

// A variable that threads of the system reach without one monitor's lock
// around every access (a flag written inside monitors and read outside them,
// standard output): the unit a platform that records footprints tells apart,
// besides monitors. It holds nothing but its name; the data stays where it
// is, and each access is reported through it just before it is made.
class shared_variable_t {
 public:
  static constexpr std::size_t no_index = static_cast<std::size_t>(-1);

  // `name` (which must outlive it) names it in listings; `index` tells the
  // elements of an array of them apart ("name[index]").
  explicit constexpr shared_variable_t(const char* name, std::size_t index = no_index) noexcept
      : name_(name), index_(index) {}
  shared_variable_t(const shared_variable_t&) = delete;
  shared_variable_t& operator=(const shared_variable_t&) = delete;

  [[nodiscard]] const char* name() const noexcept { return name_; }
  [[nodiscard]] std::size_t index() const noexcept { return index_; }
  // A number the platform in use may keep here for it (a simulated one, its
  // footprint bit, checked against its own table); nothing else touches it.
  [[nodiscard]] std::uint8_t& platform_tag() const noexcept { return tag_; }

  // Registers it with a platform that observes steps, which numbers shared
  // variables in the order they register. Call it for every variable in a
  // fixed order before any thread starts, so that every run numbers them
  // alike; one never registered registers at its first access.
  void enroll() const noexcept {
    if (steps_observed()) [[unlikely]] {
      platform().shared_enrolled(*this);
    }
  }
  // The calling thread is about to read or write it, inside a monitor or
  // not: a fine step point (another thread may run first), then the access
  // recorded.
  void reading() const noexcept { access(access_t::read, false); }
  void writing() const noexcept { access(access_t::write, false); }
  // The same for a read that is a coarse step point where it is made outside
  // any monitor.
  void step_then_read() const noexcept { access(access_t::read, true); }
  // Records a write made without a step point of its own (one just made
  // covers it).
  void written() const noexcept {
    if (steps_observed()) [[unlikely]] {
      record(access_t::write);
    }
  }

 private:
  void access(access_t how, bool coarse) const noexcept {
    if (steps_observed()) [[unlikely]] {
      if (coarse || fine_steps_observed()) platform().shared_step(*this, how, coarse);
      record(how);
    }
  }
  // Without footprints it still registers at its first access.
  void record(access_t how) const noexcept {
    if (footprints_observed()) {
      platform().touched(*this, how);
    } else {
      platform().shared_enrolled(*this);
    }
  }

  const char* name_;
  std::size_t index_;
  mutable std::uint8_t tag_ = 0xff;
};

// A grid on the clock: cells of `unit` each, cell k from base + k unit up
// to base + (k + 1) unit. A caller that uses a reading of the clock only to
// tell which cell it lies in (a stamp in whole seconds) reads through the
// grid (now()), and so promises that everything it does with the reading
// would be the same at any other time of the same cell. For a platform that
// records footprints the grid is a shared variable of its own: a read
// through it reads the grid, setting the base writes it, and a move of the
// clock reads it and writes it where the move changes the cell. A move
// within one cell then commutes with the read, where a read of the exact
// time would not.
class clock_grid_t {
 public:
  // `name` (which must outlive it) names it in listings; `unit` > 0.
  constexpr clock_grid_t(const char* name, time_span_t unit) noexcept
      : variable_(name), unit_(unit) {}

  // Registers it with a platform that observes steps, as a shared variable
  // (shared_variable_t::enroll) and as a grid. Call it in a fixed order
  // before any thread starts; a platform that records footprints counts a
  // read through a grid never registered as a read of the exact time.
  void enroll() const noexcept {
    if (steps_observed()) [[unlikely]] {
      variable_.enroll();
      platform().grid_enrolled(*this);
    }
  }
  // Where cell 0 begins: a write of the grid, covered by the step point
  // just made (no step point of its own). Set it before the first read.
  void set_base(time_point_t base) noexcept {
    variable_.written();
    base_ = base;
  }
  [[nodiscard]] time_point_t base() const noexcept { return base_; }
  [[nodiscard]] time_span_t unit() const noexcept { return unit_; }
  // The cell that `t` lies in (rounded down, also before the base).
  [[nodiscard]] constexpr std::int64_t cell(time_point_t t) const noexcept {
    const std::int64_t d = (t - base_).nanoseconds();
    const std::int64_t u = unit_.nanoseconds();
    assert(u > 0 && "a grid's cells are longer than nothing");
    return d >= 0 ? d / u : -((-d + u - 1) / u);
  }
  // The middle of cell `k`, which lies in it.
  [[nodiscard]] constexpr time_point_t middle(std::int64_t k) const noexcept {
    const std::int64_t u = unit_.nanoseconds();
    return base_ + time_span_t::from_nanoseconds(k * u + u / 2);
  }
  // A reading of the clock for use through cell() alone (platform_t::now_in).
  [[nodiscard]] time_point_t now() const noexcept { return platform().now_in(*this); }
  // The variable that stands for the grid in footprints.
  [[nodiscard]] const shared_variable_t& variable() const noexcept { return variable_; }

 private:
  shared_variable_t variable_;
  time_span_t unit_;
  time_point_t base_;
};

}  // namespace railroad::concurrency
