// thread_of_t, a thread of the system's kind whose run is a plain function of
// the test, and start(), which starts such threads as one group: for small
// programs of a test's own under the simulated platform.
#pragma once

#include "concurrency/thread.hpp"

namespace railroad::testing {

class thread_of_t final : public concurrency::thread_t {
 public:
  thread_of_t(const char* name, void (*body)()) noexcept : thread_t(name), body_(body) {}

 private:
  void set_up() override {}
  void run() override { body_(); }
  void (*body_)();
};

// Starts every thread given, in order, and returns once each has set up.
template <class... Threads>
void start(Threads&... threads) {
  concurrency::start_group_t group;
  (group.add(threads), ...);
  group.start();
}

}  // namespace railroad::testing
