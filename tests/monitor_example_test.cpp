// The usage example at the top of concurrency/monitor.hpp, compiled and run:
// the build takes it from the header's comment itself (tests/CMakeLists.txt),
// so an example that no longer compiles fails the build, and one that no
// longer behaves as its comments say fails here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "concurrency/monitor.hpp"

namespace railroad::concurrency {
namespace {

#include "monitor_example.inc"

TEST(MonitorExample, TheHeadersExampleCompilesAndWorks) {
  counter_t counter;
  counter.put();
  counter.take(1);  // open: one is there
  // take blocks until served: a put from another thread serves it.
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    counter.take(1);
    taken = true;
  });
  counter.put();  // serves the queued take on leaving, or lets a later one in
  taker.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace railroad::concurrency
