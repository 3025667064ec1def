// futex(): the one wrapper of the futex system call, for a word of memory
// that a thread, or a process sharing the memory, waits on.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace railroad::concurrency {

// `op` as futex(2): FUTEX_WAIT, FUTEX_WAKE or their _PRIVATE forms (only for
// memory no other process shares); `timeout` relative, nullptr for none.
// Returns what the system call returns, errno set as it sets it.
inline long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value,
                  const timespec* timeout = nullptr) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the word the kernel waits on
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr,
                   0);
}

}  // namespace railroad::concurrency
