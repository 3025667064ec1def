// caller_t: a test thread that makes one blocking call and keeps what became
// of it: whether it has returned, and the text of the range error it threw.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "concurrency/range.hpp"
#include "support/test_platform.hpp"

namespace railroad::testing {

class caller_t {
 public:
  // Starts a thread labelled `label` that runs `work()`.
  template <class Work>
  caller_t(std::string label, Work work)
      : thread_([this, label = std::move(label), work = std::move(work)]() mutable {
          label_this_thread(label);
          try {
            work();
          } catch (const concurrency::range_error_t& e) {
            error_ = e.what();
          }
          returned_.store(true, std::memory_order_release);
        }) {}
  caller_t(const caller_t&) = delete;
  caller_t& operator=(const caller_t&) = delete;
  ~caller_t() {
    if (thread_.joinable()) thread_.join();
  }

  // Whether the call has returned (or thrown). Never blocks.
  [[nodiscard]] bool returned() const noexcept { return returned_.load(std::memory_order_acquire); }

  // Waits for the thread; gives the range error's text, empty if none.
  std::string join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  std::string error_;
  std::atomic<bool> returned_{false};
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace railroad::testing
