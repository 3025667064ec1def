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
// monitor, a read of system_time outside a monitor), and record what each
// step touched. The system reports them through step_point, monitor_used and
// touch below; they reach the platform only when it asked for them
// (observes_steps), so the real platform pays the test of one flag.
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
  thread_start,      // the thread's first step
  resume,            // the thread runs again after it blocked
  entry_call,        // an entry call begun outside any monitor
  procedure_call,    // a procedure call begun outside any monitor
  line,              // a line written outside any monitor
  read_system_time,  // system_time read outside any monitor
};

// The shared variables of the system that steps touch, besides monitors.
enum class shared_t : std::uint8_t {
  standard_output,  // index 0: any line written
  system_time,      // index 0
  en_route,         // index: the traveler's number
};
enum class access_t : std::uint8_t { read, write };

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
  // A step point: the calling thread is about to begin `kind` (on `monitor`
  // for monitor calls). May block while other threads run; a platform ignores
  // a step point reached inside a monitor.
  virtual void step(step_kind_t kind, const monitor_t* monitor) noexcept {
    (void)kind;
    (void)monitor;
  }
  // Monitors as they are constructed and destroyed, and each taking of a
  // monitor's lock (an entry call, a procedure, a hand-over into it).
  virtual void monitor_created(const monitor_t& m) noexcept { (void)m; }
  virtual void monitor_destroyed(const monitor_t& m) noexcept { (void)m; }
  virtual void monitor_used(const monitor_t& m) noexcept { (void)m; }
  // A shared variable read or written by the calling thread.
  virtual void touched(shared_t what, std::size_t index, access_t how) noexcept {
    (void)what;
    (void)index;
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
[[nodiscard]] platform_t& platform() noexcept;

// Chooses the platform. Call it before any thread of the system starts.
void use_platform(platform_t& p) noexcept;

namespace detail {
// Set by use_platform from the platform's observes_steps.
inline std::atomic<bool> steps_observed{false};
}  // namespace detail

[[nodiscard]] inline bool steps_observed() noexcept {
  return detail::steps_observed.load(std::memory_order_relaxed);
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
inline void touch(shared_t what, std::size_t index, access_t how) noexcept {
  if (steps_observed()) [[unlikely]] {
    platform().touched(what, index, how);
  }
}

}  // namespace railroad::concurrency
