// On request (railroad_bench --pin), pins the two threads of a hand-off
// benchmark to two fixed processors, the same two for the system and for its
// baseline, so that where the scheduler happens to put them does not decide
// the figure. That steadies the figures on a quiet machine; on a busy shared
// one a pinned thread cannot escape a busy processor, so it is off by default.
// Restores the benchmark thread's processors when it goes.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace railroad::bench {

// Set by the driver's --pin.
inline bool pin_threads = false;

class pinned_pair_t {
 public:
  pinned_pair_t() noexcept {
    if (!pin_threads) return;
    if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(static_cast<unsigned>(cpu), &allowed_)) cpus_[found++] = cpu;
    }
    if (found == 0) return;
    if (found == 1) cpus_[1] = cpus_[0];  // one processor: both share it
    valid_ = true;
    pin(cpus_[0]);
  }
  pinned_pair_t(const pinned_pair_t&) = delete;
  pinned_pair_t& operator=(const pinned_pair_t&) = delete;
  ~pinned_pair_t() {
    if (valid_) ::pthread_setaffinity_np(::pthread_self(), sizeof allowed_, &allowed_);
  }

  // On the partner thread, first thing.
  void pin_partner() const noexcept {
    if (valid_) pin(cpus_[1]);
  }

 private:
  static void pin(int cpu) noexcept {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(cpu), &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
  }

  cpu_set_t allowed_{};
  int cpus_[2] = {0, 0};
  bool valid_ = false;
};

}  // namespace railroad::bench
