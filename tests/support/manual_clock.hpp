// manual_clock_t: a platform whose clock the test sets. Parking and threads are
// the real platform's; sleep_until moves the clock to the deadline at once
// (never backwards) and lets the test step in before each sleep.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "concurrency/platform.hpp"

namespace railroad::testing {

class manual_clock_t final : public concurrency::forwarding_platform_t {
 public:
  using time_point_t = concurrency::time_point_t;

  explicit manual_clock_t(time_point_t origin) : now_(origin) {}

  void set(time_point_t t) noexcept { now_.store(t); }

  // Runs on the sleeping thread before each sleep, with the deadline; may
  // block that thread for good (the last sleep of a test).
  std::function<void(time_point_t deadline)> before_sleep;

  time_point_t now() noexcept override { return now_.load(); }

  void sleep_until(time_point_t deadline) noexcept override {
    if (before_sleep) before_sleep(deadline);
    time_point_t t = now_.load();
    while (t < deadline && !now_.compare_exchange_weak(t, deadline)) {
    }
  }

 private:
  std::atomic<time_point_t> now_;
};

// Collects finished lines in place of standard output.
class captured_lines_t {
 public:
  static void sink(std::string_view line) noexcept {
    const std::lock_guard<std::mutex> hold(mutex());
    lines().emplace_back(line);
  }
  static std::vector<std::string> take() {
    const std::lock_guard<std::mutex> hold(mutex());
    return std::exchange(lines(), {});
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace railroad::testing
