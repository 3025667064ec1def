// test_platform_t: the real platform with handshakes for tests.
//
// Everything is forwarded to real_platform(); on the way the test platform
// counts the threads that have entered park (a call is parked only after it
// has been queued and its monitor released, so "n parks have begun" tells a
// test exactly that n callers are really waiting), records in which order
// parked callers were released, and can hold the clock at a fixed reading.
//
// It installs itself with use_platform on construction and puts the real
// platform back on destruction: create it before any thread of the test
// starts, destroy it after all have ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "concurrency/platform.hpp"

namespace railroad::testing {

// How long a handshake may take before the test calls it a failure. Only a
// broken system ever gets near it.
inline constexpr std::chrono::seconds handshake_timeout{30};

// Names the calling thread in the release log of the test platform.
void label_this_thread(std::string label);

class test_platform_t final : public concurrency::forwarding_platform_t {
 public:
  test_platform_t();
  ~test_platform_t() override;

  concurrency::time_point_t now() noexcept override;
  void park(concurrency::wake_t& w) noexcept override;
  void unpark(concurrency::wake_t& w) noexcept override;

  // Number of parks begun since construction. Never blocks.
  [[nodiscard]] int parks_begun();

  // Blocks until at least `n` parks have begun; false if that took longer
  // than handshake_timeout.
  [[nodiscard]] bool wait_for_parks(int n);

  // The labels of parked threads, in the order in which they were released.
  // A thread released before it parked is not listed.
  [[nodiscard]] std::vector<std::string> released();
  void clear_released();

  // From now on the clock reads `t`, until thaw_clock.
  void freeze_clock(concurrency::time_point_t t) noexcept;
  void thaw_clock() noexcept;

 private:
  std::mutex mutex_;
  std::condition_variable parked_;
  int parks_ = 0;
  std::map<const concurrency::wake_t*, std::string> waiting_;
  std::vector<std::string> released_;
  std::atomic<bool> frozen_{false};
  std::atomic<std::int64_t> frozen_at_{0};
};

}  // namespace railroad::testing
