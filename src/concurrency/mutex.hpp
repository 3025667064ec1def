// mutex_t: the lock of a monitor, std::mutex annotated for clang's thread-safety
// analysis, and lock_guard_t, its scoped holder.
//
// Each thread counts the mutex_t locks it holds (in its platform record), so
// that a scheduler can check that no thread ever blocks (sleeps, parks) while
// it is inside a monitor.
#pragma once

#include <mutex>

#include "concurrency/platform.hpp"
#include "concurrency/sanitizers.hpp"
#include "concurrency/thread_annotations.hpp"

namespace railroad::concurrency {

class CAPABILITY("mutex") mutex_t {
 public:
  mutex_t() = default;
  mutex_t(const mutex_t&) = delete;
  mutex_t& operator=(const mutex_t&) = delete;

  // Blocks until the lock is free, then holds it.
  // Under a platform that observes steps, a thread that wants a lock another
  // holds waits through the platform, never in the std::mutex itself (its
  // holder may be a fiber of the same OS thread).
  void lock() ACQUIRE() {
    // Only where a thread may lose its turn while it holds a lock.
    if (steps_observed() && fine_steps_observed()) [[unlikely]] {
      platform().lock_wanted(this);
    }
    // Where one OS thread runs every thread of the system, one at a time
    // (one_os_thread), none other holds the lock now (lock_wanted waited for
    // its release): the std::mutex would only cost, and is left alone, but
    // under ThreadSanitizer, which may see the threads' order through it.
    // Set once the lock is held; read by its holder.
    const bool bypass = !sanitizer_sees_locks && one_os_thread();
    if (!bypass) mutex_.lock();
    bypassed_ = bypass;
    ++current_record().locks_held;
  }
  void unlock() RELEASE() {
    --current_record().locks_held;
    if (!bypassed_) mutex_.unlock();
    if (steps_observed() && fine_steps_observed()) [[unlikely]] {
      platform().lock_released(this);
    }
  }
  // Tells the analysis what the protocol guarantees where it cannot see it.
  void assert_held() const ASSERT_CAPABILITY(this) {}

  // Number of mutex_t locks the calling thread holds now.
  [[nodiscard]] static int held_by_this_thread() noexcept { return current_record().locks_held; }

 private:
#if defined(RAILROAD_TSAN)
  static constexpr bool sanitizer_sees_locks = true;
#else
  static constexpr bool sanitizer_sees_locks = false;
#endif
  std::mutex mutex_;
  bool bypassed_ = false;
};

class SCOPED_CAPABILITY lock_guard_t {
 public:
  explicit lock_guard_t(mutex_t& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~lock_guard_t() RELEASE() { mutex_.unlock(); }
  lock_guard_t(const lock_guard_t&) = delete;
  lock_guard_t& operator=(const lock_guard_t&) = delete;

 private:
  mutex_t& mutex_;
};

}  // namespace railroad::concurrency
