// handoff_t: the hand-written baseline of a blocked caller released by another
// thread: a flag under a std::mutex, and a std::condition_variable.
#pragma once

#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace railroad::bench {

class handoff_t {
 public:
  // Blocks until signaled, then takes the signal. `note`, if given, is told
  // (its waiting()) once the lock is held and the wait is about to begin.
  template <class Note = void>
  void wait(Note* note = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    if constexpr (!std::is_void_v<Note>) {
      if (note != nullptr) note->waiting();
    }
    ready_.wait(lock, [this] { return signaled_; });
    signaled_ = false;
  }
  void signal() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      signaled_ = true;
    }
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool signaled_ = false;
};

}  // namespace railroad::bench
