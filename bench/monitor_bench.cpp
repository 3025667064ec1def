// Costs of the monitor's two basic paths, each beside the hand-written
// std::mutex (+ std::condition_variable) code of the same shape:
// - an entry call whose guard is open, with nobody else around;
// - a caller blocked in an entry and released by another thread's procedure.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/pinning.hpp"
#include "concurrency/monitor.hpp"

namespace railroad::bench {
namespace {

using concurrency::monitor_t;
using concurrency::outcome_t;

// A counter whose one entry is always open: the call runs its body at once.
class tally_t final : public monitor_t {
 public:
  void add(int n) { call(add_, n); }
  [[nodiscard]] long total() {
    procedure_t p(*this);
    return total_;
  }

 private:
  [[nodiscard]] bool always() const noexcept REQUIRES(mutex_) { return true; }
  outcome_t<int> add_body(int& n) REQUIRES(mutex_) {
    total_ += n;
    return done<int>();
  }

  long total_ GUARDED_BY(mutex_) = 0;
  concurrency::entry_t<tally_t, int> add_{*this, &tally_t::always, &tally_t::add_body};
};

void open_entry_monitor(benchmark::State& state) {
  tally_t tally;
  for (auto _ : state) tally.add(1);
  benchmark::DoNotOptimize(tally.total());
}
BENCHMARK(open_entry_monitor);

void open_entry_std_mutex(benchmark::State& state) {
  std::mutex m;
  long total = 0;
  for (auto _ : state) {
    m.lock();
    total += 1;
    benchmark::DoNotOptimize(total);
    m.unlock();
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(open_entry_std_mutex);

// One signal: wait blocks until a signal is given, and takes it.
class relay_t final : public monitor_t {
 public:
  void wait() { call(wait_, 0); }
  void signal() {
    procedure_t p(*this);
    signaled_ = true;
  }

 private:
  [[nodiscard]] bool signaled() const noexcept REQUIRES(mutex_) { return signaled_; }
  outcome_t<int> wait_body(int&) REQUIRES(mutex_) {
    signaled_ = false;
    return done<int>();
  }

  bool signaled_ GUARDED_BY(mutex_) = false;
  concurrency::entry_t<relay_t, int> wait_{*this, &relay_t::signaled, &relay_t::wait_body};
};

// The same signal by hand: a flag under a mutex, and a condition variable.
class handoff_t {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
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

// One round trip between two threads: this one signals `ping` and blocks on
// `pong`; the partner, blocked on `ping`, is released and signals `pong`.
// Each side is almost always parked already when the other signals, since a
// wake-up takes far longer than the few steps to the next wait.
// The partner makes exactly as many round trips as the loop below.
template <class Signal>
void round_trip(benchmark::State& state) {
  Signal ping;
  Signal pong;
  const benchmark::IterationCount trips = state.max_iterations;
  const pinned_pair_t pinned;
  std::thread partner([&] {
    pinned.pin_partner();
    for (benchmark::IterationCount i = 0; i < trips; ++i) {
      ping.wait();
      pong.signal();
    }
  });
  for (auto _ : state) {
    ping.signal();
    pong.wait();
  }
  partner.join();
}

void blocked_entry_monitor(benchmark::State& state) { round_trip<relay_t>(state); }
BENCHMARK(blocked_entry_monitor)->UseRealTime();

void blocked_entry_condvar(benchmark::State& state) { round_trip<handoff_t>(state); }
BENCHMARK(blocked_entry_condvar)->UseRealTime();

}  // namespace
}  // namespace railroad::bench
