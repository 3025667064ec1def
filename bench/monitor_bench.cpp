// Costs of the monitor's two basic paths, each beside the hand-written
// std::mutex (+ std::condition_variable) code of the same shape:
// - an entry call whose guard is open, with nobody else around;
// - a caller blocked in an entry and released by another thread's procedure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/handoff.hpp"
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

// One round trip between two threads: this one signals `ping` and blocks on
// `pong`; the partner, blocked on `ping`, is released and signals `pong`.
// Each side is almost always parked already when the other signals, since a
// wake-up takes far longer than the few steps to the next wait.
template <class Signal>
struct round_trip_t {
  Signal ping;
  Signal pong;
  void partner_side(int trips) {
    for (int i = 0; i < trips; ++i) {
      ping.wait();
      pong.signal();
    }
  }
  void this_side(int trips) {
    for (int i = 0; i < trips; ++i) {
      ping.signal();
      pong.wait();
    }
  }
};

// The monitor's round trips and the hand-written ones, paired: each
// repetition starts one partner thread and runs both kinds on the same two
// threads, in alternating blocks after one block of each to warm up. How
// fast a wake-up is depends mostly on where the scheduler put the two
// threads, which differs from one repetition to the next by more than the two
// kinds differ; within a repetition it is the same for both, so the ratio of
// each repetition (counter "ratio") compares like with like.
void blocked_entry(benchmark::State& state) {
  constexpr int blocks = 2 + 2 * 30;  // warm-up pair, then timed pairs
  constexpr int trips = 200;          // per block
  round_trip_t<relay_t> monitor;
  round_trip_t<handoff_t> condvar;
  std::chrono::nanoseconds timed[2] = {};  // [0] monitor, [1] condvar
  for (auto _ : state) {
    const pinned_pair_t pinned;
    std::thread partner([&] {
      pinned.pin_partner();
      for (int b = 0; b < blocks; ++b) {
        if (b % 2 == 0) {
          monitor.partner_side(trips);
        } else {
          condvar.partner_side(trips);
        }
      }
    });
    for (int b = 0; b < blocks; ++b) {
      const auto start = std::chrono::steady_clock::now();
      if (b % 2 == 0) {
        monitor.this_side(trips);
      } else {
        condvar.this_side(trips);
      }
      if (b >= 2) timed[b % 2] += std::chrono::steady_clock::now() - start;
    }
    partner.join();
  }
  const double count =
      static_cast<double>(state.iterations()) * static_cast<double>((blocks - 2) / 2 * trips);
  const double monitor_ns = static_cast<double>(timed[0].count()) / count;
  const double condvar_ns = static_cast<double>(timed[1].count()) / count;
  state.counters["monitor_ns"] = monitor_ns;
  state.counters["condvar_ns"] = condvar_ns;
  state.counters["ratio"] = monitor_ns / condvar_ns;
}
BENCHMARK(blocked_entry)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace railroad::bench
