// One ride through the real stations, beside the two hand-written hand-offs
// that a ride amounts to.
//
// The ride: a traveler thread queues in transfer at VERONA; the driver (the
// benchmark thread, in the train's place) runs calling, boarding and departing
// there, which boards the traveler and hands its call over to VICENZA's
// alight; calling at VICENZA lets it off and its transfer returns. The
// traveler then sets out on the next ride at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "railroad-station.hpp"
#include "railroad.hpp"

namespace railroad::bench {
namespace {

constexpr address_t from = address_t::VERONA;
constexpr address_t to = address_t::VICENZA;

// The traveler makes exactly as many rides as the driver's loop. It tells the driver it is on its
// way to the next ride; the driver waits for that before it opens the doors, yielding so that it
// also works on a machine with few cores.
class rides_t {
 public:
  void set_out() noexcept { started_.fetch_add(1, std::memory_order_release); }
  void await_traveler(std::uint64_t ride) const noexcept {
    while (started_.load(std::memory_order_acquire) <= ride) std::this_thread::yield();
  }

 private:
  std::atomic<std::uint64_t> started_{0};
};

void stations_once() {
  static const bool started = [] {
    start_line_model();
    start_stations();
    return true;
  }();
  (void)started;
}

void ride_stations(benchmark::State& state) {
  stations_once();
  station_t& a = railway(from);
  station_t& b = railway(to);
  rides_t rides;
  const benchmark::IterationCount count = state.max_iterations;
  std::thread traveler([&] {
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      rides.set_out();
      a.transfer(to, 1);
    }
  });
  std::uint64_t ride = 0;
  load_t load{0};
  for (auto _ : state) {
    rides.await_traveler(ride++);
    // The traveler may still be on its way into transfer; like the train, the
    // driver comes back until it is aboard (rarely more than once).
    do {
      a.calling(load);
      a.boarding();
      load = a.departing();
    } while (load.value() == 0);
    b.calling(load);
    b.boarding();
    load = b.departing();
  }
  traveler.join();
}
BENCHMARK(ride_stations)->UseRealTime();

// A signal by hand: a flag under a mutex, and a condition variable.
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

// The same ride by hand: the traveler waits to board, then waits to get off.
void ride_two_handoffs(benchmark::State& state) {
  handoff_t board;
  handoff_t alight;
  rides_t rides;
  const benchmark::IterationCount count = state.max_iterations;
  std::thread traveler([&] {
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      rides.set_out();
      board.wait();
      alight.wait();
    }
  });
  std::uint64_t ride = 0;
  for (auto _ : state) {
    rides.await_traveler(ride++);
    board.signal();
    alight.signal();
  }
  traveler.join();
}
BENCHMARK(ride_two_handoffs)->UseRealTime();

}  // namespace
}  // namespace railroad::bench
