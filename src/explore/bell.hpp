// bell_t: a word of memory shared between processes that one of them waits
// at until another rings it (an event count).
//
// The ringer first publishes what it announces, then rings; the waiter
// reads the count, looks for what it waits for, and sleeps in the kernel
// only while the count is still the one it read, so no ring is lost. One
// waiter at a time; it says it waits, so that a ring nobody waits for makes
// no system call (a worker busy with its next run, a coordinator with its
// tree). Where the caller says a processor is to spare, the waiter spins a
// little first, since what it waits for is often microseconds away; on one
// processor it must not, the other side could not run meanwhile.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "concurrency/futex.hpp"

namespace railroad::explore {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct bell_t {
  // Rounds a waiter spins, where it may, before it sleeps.
  static constexpr int spin_rounds = 2000;

  std::atomic<std::uint32_t> count{0};
  std::atomic<std::uint32_t> waiting{0};  // the waiter may be in the kernel

  // Does not block; async-signal-safe (errno is kept).
  void ring() noexcept {
    count.fetch_add(1, std::memory_order_seq_cst);
    if (waiting.load(std::memory_order_seq_cst) != 0) {
      const int saved = errno;
      (void)concurrency::futex(count, FUTEX_WAKE, INT_MAX);
      errno = saved;
    }
  }

  // Blocks until ready() holds or `timeout` (relative; nullptr: none) has
  // passed since it last slept; returns whether ready() holds. Whatever the
  // ringer published before its ring is visible once ready() has seen it.
  template <class ready_t>
  [[nodiscard]] bool wait(const ready_t& ready, const timespec* timeout,
                          bool spin = false) noexcept {
    for (int i = 0; spin && i < spin_rounds; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    for (;;) {
      // Waiting first, then the count: a ring after the check changes the
      // count, and the kernel sees it changed.
      waiting.store(1, std::memory_order_seq_cst);
      const std::uint32_t seen = count.load(std::memory_order_seq_cst);
      if (ready()) break;
      const long r = concurrency::futex(count, FUTEX_WAIT, seen, timeout);
      const bool timed_out = r != 0 && errno == ETIMEDOUT;
      waiting.store(0, std::memory_order_relaxed);
      if (timed_out) return ready();
    }
    waiting.store(0, std::memory_order_relaxed);
    return true;
  }
};

}  // namespace railroad::explore
