// Looks at another thread of this process from outside: whether it is blocked
// in the kernel in a given system call. A thread blocked in futex while it
// calls into a held monitor is really waiting for the monitor's lock; a thread
// blocked in clock_nanosleep is really asleep.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <thread>

#include "support/test_platform.hpp"

namespace railroad::testing {

// The kernel's id of the calling thread.
[[nodiscard]] pid_t this_thread_id() noexcept;

// Whether thread `tid` of this process is asleep in system call
// `syscall_number` (SYS_futex, SYS_clock_nanosleep, ...) right now.
[[nodiscard]] bool blocked_in(pid_t tid, long syscall_number);

// Blocks until blocked_in(tid, syscall_number). False if that did not happen
// within handshake_timeout, or once `give_up()` returns true.
template <class Stop>
[[nodiscard]] bool wait_until_blocked_in(pid_t tid, long syscall_number, Stop give_up) {
  const auto deadline = std::chrono::steady_clock::now() + handshake_timeout;
  while (!blocked_in(tid, syscall_number)) {
    if (give_up() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a poll, not an ordering
  }
  return true;
}

[[nodiscard]] inline bool wait_until_blocked_in(pid_t tid, long syscall_number) {
  return wait_until_blocked_in(tid, syscall_number, [] { return false; });
}

}  // namespace railroad::testing
