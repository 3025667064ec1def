/*
 * Wraps the real platform so that a test can see who is parked, in what order parked threads are
 * let go, and can hold the clock still. park files the thread's label under its wake object and
 * counts the park, then blocks; unpark moves that label to the release list before it wakes the
 * thread. One mutex guards the count and both collections, while the clock runs on two atomics
 * alone.
 */
#include "support/test_platform.hpp"

#include <utility>

namespace railroad::testing {
namespace {

thread_local std::string this_thread_label;

concurrency::platform_t& real() noexcept { return concurrency::real_platform(); }

}  // namespace

void label_this_thread(std::string label) { this_thread_label = std::move(label); }

test_platform_t::test_platform_t() { concurrency::use_platform(*this); }

test_platform_t::~test_platform_t() { concurrency::use_platform(real()); }

concurrency::time_point_t test_platform_t::now() noexcept {
  if (frozen_.load(std::memory_order_acquire)) {
    return concurrency::time_point_t::from_nanoseconds(frozen_at_.load(std::memory_order_relaxed));
  }
  return real().now();
}

void test_platform_t::park(concurrency::wake_t& w) noexcept {
  {
    const std::lock_guard lock(mutex_);
    ++parks_;
    // unpark runs under the same lock, so either it is over (and w is set)
    // or it will find this entry.
    if (!w.is_set()) waiting_[&w] = this_thread_label;
  }
  parked_.notify_all();
  // Blocks outside the lock: unpark needs mutex_, so a thread that parked while holding it could
  // not be released.
  real().park(w);
}

void test_platform_t::unpark(concurrency::wake_t& w) noexcept {
  const std::lock_guard lock(mutex_);
  if (const auto it = waiting_.find(&w); it != waiting_.end()) {
    released_.push_back(it->second);
    waiting_.erase(it);
  }
  real().unpark(w);  // w may be gone from here on
}

int test_platform_t::parks_begun() {
  const std::lock_guard lock(mutex_);
  return parks_;
}

bool test_platform_t::wait_for_parks(int n) {
  std::unique_lock lock(mutex_);
  return parked_.wait_for(lock, handshake_timeout, [&] { return parks_ >= n; });
}

std::vector<std::string> test_platform_t::released() {
  const std::lock_guard lock(mutex_);
  return released_;
}

void test_platform_t::clear_released() {
  const std::lock_guard lock(mutex_);
  released_.clear();
}

void test_platform_t::freeze_clock(concurrency::time_point_t t) noexcept {
  frozen_at_.store(t.nanoseconds(), std::memory_order_relaxed);
  // The reading is stored first, so a thread that sees this flag through the acquire in now also
  // sees the reading.
  frozen_.store(true, std::memory_order_release);
}

void test_platform_t::thaw_clock() noexcept { frozen_.store(false, std::memory_order_release); }

}  // namespace railroad::testing
