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
// The platform is chosen once, before the first thread of the system starts,
// and never changes afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "concurrency/time.hpp"

namespace railroad::concurrency {

class thread_t;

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

  // Called by a thread's creator as the thread is started, before it runs.
  virtual void thread_created(thread_t& t) noexcept = 0;
  // Called first thing on the new thread itself.
  virtual void thread_entered(thread_t& t) noexcept = 0;
  // Called last thing on a thread whose body has returned.
  virtual void thread_finished(thread_t& t) noexcept = 0;

  // Blocks the calling thread for ever.
  [[noreturn]] virtual void wait_forever() noexcept = 0;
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
  void thread_created(thread_t& t) noexcept override { real_platform().thread_created(t); }
  void thread_entered(thread_t& t) noexcept override { real_platform().thread_entered(t); }
  void thread_finished(thread_t& t) noexcept override { real_platform().thread_finished(t); }
  [[noreturn]] void wait_forever() noexcept override {
    real_platform().wait_forever();
    __builtin_unreachable();  // a virtual call does not carry [[noreturn]]
  }
};

// The platform in use: the real one unless use_platform chose another.
[[nodiscard]] platform_t& platform() noexcept;

// Chooses the platform. Call it before any thread of the system starts.
void use_platform(platform_t& p) noexcept;

}  // namespace railroad::concurrency
