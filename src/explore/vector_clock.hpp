// vector_clock_t: what happens before one step of a run, as a count per
// thread: clock[t] = k says that the first k steps of thread t (counted from
// where the clocks started, here the beginning of an instant) happen before
// the step, or are it. Clocks join by taking the larger count per thread.
//
// A value type of fixed size: nothing is allocated, and a clock may be kept
// in a vector that is reused from run to run.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "sim/sim_platform.hpp"

namespace railroad::explore {

// The threads a run may have: one per slot of the simulated platform.
inline constexpr std::size_t max_threads = sim::sim_platform_t::max_threads;

class vector_clock_t {
 public:
  using count_t = std::uint16_t;

  // How many steps of `thread` happen before, or are, the step.
  [[nodiscard]] count_t operator[](std::size_t thread) const noexcept {
    assert(thread < max_threads);
    return counts_[thread];
  }
  // Whether step number `index` (from 0) of `thread` happens before the step,
  // or is it.
  [[nodiscard]] bool has_seen(std::size_t thread, count_t index) const noexcept {
    return (*this)[thread] > index;
  }
  // Counts `thread`'s steps up to and including step number `index`.
  void see(std::size_t thread, count_t index) noexcept {
    assert(thread < max_threads && index < UINT16_MAX);
    counts_[thread] = static_cast<count_t>(index + 1);
  }
  // Everything `other` has seen happens before this step too.
  void join(const vector_clock_t& other) noexcept {
    for (std::size_t t = 0; t < max_threads; ++t)
      counts_[t] = std::max(counts_[t], other.counts_[t]);
  }

  friend bool operator==(const vector_clock_t&, const vector_clock_t&) = default;

 private:
  std::array<count_t, max_threads> counts_{};
};

}  // namespace railroad::explore
