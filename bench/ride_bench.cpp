// One ride through the real stations, beside the two hand-written hand-offs
// that a ride amounts to.
//
// The ride: a traveler thread is asleep in transfer at VERONA; the driver (the
// benchmark thread, in the train's place) runs calling, boarding and departing
// there, which boards the traveler and hands its call over to VICENZA's
// alight; calling at VICENZA lets it off and its transfer returns. The time of
// a ride runs from the driver's first call at VERONA to the return of
// transfer in the traveler's thread. The hand-written ride has the same shape:
// the traveler, asleep on one condition variable to board, gets on and waits
// on another to get off; the driver signals both.
//
// Before each ride, untimed, the driver waits until the traveler is queued and
// asleep in the kernel, as a traveler is when the train comes: how close the
// driver may follow a traveler that is still on its way to sleep would
// otherwise decide the figure. The two kinds of ride are timed in one
// benchmark, on the same two threads (see `ride`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench/handoff.hpp"
#include "bench/pinning.hpp"
#include "concurrency/platform.hpp"
#include "railroad-station.hpp"
#include "railroad.hpp"

namespace railroad::bench {
namespace {

constexpr address_t from = address_t::VERONA;
constexpr address_t to = address_t::VICENZA;

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the traveler tells the driver: that it waits for ride n (queued, about
// to sleep), and when each ride ended. The traveler makes exactly as many
// rides as the driver's loop.
class rides_t {
 public:
  rides_t() = default;
  rides_t(const rides_t&) = delete;
  rides_t& operator=(const rides_t&) = delete;
  ~rides_t() {
    if (stat_fd_ >= 0) ::close(stat_fd_);
  }

  // On the traveler's thread, first thing.
  void traveler_started() noexcept { tid_.store(::syscall(SYS_gettid), std::memory_order_release); }
  void waiting() noexcept { waiting_.fetch_add(1, std::memory_order_release); }
  void arrived() noexcept {
    arrival_ns_.store(now_ns(), std::memory_order_relaxed);
    arrivals_.fetch_add(1, std::memory_order_release);
  }

  // Blocks until the traveler waits for ride `ride` and sleeps in the kernel.
  void await_asleep(std::uint64_t ride) noexcept {
    while (waiting_.load(std::memory_order_acquire) <= ride) std::this_thread::yield();
    while (!traveler_sleeps()) std::this_thread::yield();
  }
  // Blocks until ride `ride` has ended; gives the time it ended.
  [[nodiscard]] std::int64_t await_arrival(std::uint64_t ride) const noexcept {
    while (arrivals_.load(std::memory_order_acquire) <= ride) std::this_thread::yield();
    return arrival_ns_.load(std::memory_order_relaxed);
  }

 private:
  // The state letter of the traveler's thread in /proc: 'S' while it sleeps.
  bool traveler_sleeps() noexcept {
    if (stat_fd_ < 0) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat",
                    tid_.load(std::memory_order_acquire));
      stat_fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
      if (stat_fd_ < 0) return true;  // no /proc: the wait for `waiting` must do
    }
    char stat[512];
    const ssize_t n = ::pread(stat_fd_, stat, sizeof stat - 1, 0);
    if (n <= 0) return true;
    stat[n] = '\0';
    const char* const paren = std::strrchr(stat, ')');  // the name may hold spaces
    return paren != nullptr && paren[1] == ' ' && paren[2] == 'S';
  }

  std::atomic<long> tid_{0};
  int stat_fd_ = -1;
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> arrivals_{0};
  std::atomic<std::int64_t> arrival_ns_{0};
};

// The real platform, except that a thread that has asked for it tells its
// rides_t whenever it parks: a caller parks only once its call is queued.
thread_local rides_t* announce_to = nullptr;

class announcing_platform_t final : public concurrency::forwarding_platform_t {
 public:
  void park(concurrency::wake_t& w) noexcept override {
    if (announce_to != nullptr) announce_to->waiting();
    forwarding_platform_t::park(w);
  }
};

announcing_platform_t announcing_platform;
// Chosen during static initialisation, before any benchmark thread exists.
// The other benchmarks pay one thread-local test per park for it.
[[maybe_unused]] const bool platform_chosen = [] {
  concurrency::use_platform(announcing_platform);
  return true;
}();

void stations_once() {
  static const bool started = [] {
    start_line_model();
    start_stations();
    return true;
  }();
  (void)started;
}

// The rides through the stations and the hand-written ones, paired: each
// repetition starts one traveler thread and makes both kinds of ride with it,
// in alternating blocks after one block of each to warm up, so that both meet
// the same placement of the two threads (see blocked_entry). Counter "ratio"
// is the repetition's own ratio.
void ride(benchmark::State& state) {
  constexpr int blocks = 2 + 2 * 40;  // warm-up pair, then timed pairs
  constexpr int rides_per_block = 50;
  stations_once();
  station_t& a = railway(from);
  station_t& b = railway(to);
  handoff_t board;
  handoff_t alight;
  std::int64_t timed[2] = {};  // [0] stations, [1] hand-offs
  for (auto _ : state) {
    rides_t rides;
    const pinned_pair_t pinned;
    std::thread traveler([&] {
      pinned.pin_partner();
      rides.traveler_started();
      announce_to = &rides;
      for (int block = 0; block < blocks; ++block) {
        for (int i = 0; i < rides_per_block; ++i) {
          if (block % 2 == 0) {
            a.transfer(to, 1);
          } else {
            board.wait(&rides);
            alight.wait();
          }
          rides.arrived();
        }
      }
    });
    std::uint64_t ride = 0;
    load_t load{0};
    for (int block = 0; block < blocks; ++block) {
      for (int i = 0; i < rides_per_block; ++i) {
        rides.await_asleep(ride);
        const std::int64_t start = now_ns();
        if (block % 2 == 0) {
          a.calling(load);
          a.boarding();
          load = a.departing();
          assert(load.value() == 1 && "the traveler was queued");
          b.calling(load);
          b.boarding();
          load = b.departing();
        } else {
          board.signal();
          alight.signal();
        }
        const std::int64_t took = rides.await_arrival(ride++) - start;
        if (block >= 2) timed[block % 2] += took;
      }
    }
    traveler.join();
  }
  const double count = static_cast<double>(state.iterations()) *
                       static_cast<double>((blocks - 2) / 2 * rides_per_block);
  const double stations_ns = static_cast<double>(timed[0]) / count;
  const double handoffs_ns = static_cast<double>(timed[1]) / count;
  state.counters["stations_ns"] = stations_ns;
  state.counters["handoffs_ns"] = handoffs_ns;
  state.counters["ratio"] = stations_ns / handoffs_ns;
}
BENCHMARK(ride)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace railroad::bench
