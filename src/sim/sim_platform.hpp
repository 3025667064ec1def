// sim_platform_t: a simulated clock and a deterministic scheduler behind the
// platform seam, so that the unchanged system runs for simulated days in
// seconds and gives the same output, byte for byte, for the same seed.
//
// Every thread of the system is known to the scheduler: the thread that
// installs the platform ("main") and every thread started through a start
// group. Exactly one of them runs at a time; it holds the baton until it
// blocks (sleep_until a future deadline, park on a wake not yet set,
// wait_forever, or its end). Then the scheduler picks the next thread among
// the runnable ones with its own seeded generator (splitmix64; the same seed
// gives the same choices on every machine and library) and hands the baton
// over through that thread's own futex word: one wake and one wait per switch.
//
// The clock stands still while any thread can run. When none can, it jumps to
// the earliest deadline of a sleeper and every sleeper due then becomes
// runnable. Nothing sleeps for real and nothing polls.
//
// The run ends with the process:
// - status 0 (after the at_end hook) when the next jump of the clock would
//   pass the end of the run, or when every thread has finished or waits for
//   ever; lines written so far stay written;
// - status 3, naming every blocked thread and where it waits on standard
//   error, when no thread can run, none is asleep and one is parked (a
//   deadlock);
// - aborted, naming the thread, when a thread blocks while it holds a monitor
//   lock (under a one-at-a-time scheduler that would hang the run).
//
// Everything is sized at construction (at most max_threads threads): nothing
// is allocated once the system runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "concurrency/platform.hpp"
#include "concurrency/time.hpp"

namespace railroad::sim {

using concurrency::time_point_t;
using concurrency::time_span_t;

// A fixed, seeded generator: splitmix64. Draws reduce by multiply-and-shift of
// the upper 32 bits, the same everywhere.
class generator_t {
 public:
  explicit constexpr generator_t(std::uint64_t seed) noexcept : state_(seed) {}
  constexpr std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in 0 .. n - 1, for 0 < n < 2^32.
  constexpr std::uint32_t below(std::uint32_t n) noexcept {
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
  }

 private:
  std::uint64_t state_;
};

struct sim_options_t {
  // How long the run lasts, from the clock's reading at install().
  time_span_t length = time_span_t::from_nanoseconds(0);
  std::uint64_t seed = 1;
  // Runs on the last running thread just before the process ends with status
  // 0 at the end of the run; it must not block.
  void (*at_end)() noexcept = nullptr;
};

// What the scheduler counted, for tests and benchmarks.
struct sim_counts_t {
  std::uint64_t switches = 0;  // baton hand-overs between OS threads
  std::uint64_t jumps = 0;     // moves of the clock
};

class sim_platform_t final : public concurrency::platform_t {
 public:
  static constexpr std::size_t max_threads = 16;
  // The reading of the clock at install(); any fixed value would do.
  static constexpr time_point_t origin = time_point_t::from_nanoseconds(1'000'000'000'000);

  explicit sim_platform_t(const sim_options_t& options) noexcept;

  // Makes this the platform in use, with the calling thread as "main",
  // running. Call once, before any thread of the system starts.
  void install() noexcept;

  [[nodiscard]] time_point_t now() noexcept override;
  // Blocks (hands the baton on) unless `deadline` is not in the future.
  void sleep_until(time_point_t deadline) noexcept override;
  // Blocks until `w` is set; returns at once if it is set already.
  void park(concurrency::wake_t& w) noexcept override;
  // Makes the thread parked on `w` runnable; never switches.
  void unpark(concurrency::wake_t& w) noexcept override;
  // Registers `t` as runnable; its OS thread does not exist yet.
  void thread_created(concurrency::thread_t& t) noexcept override;
  // On the new OS thread: waits until the scheduler first picks it.
  void thread_entered(concurrency::thread_t& t) noexcept override;
  // Removes the thread and hands the baton on; the OS thread then ends,
  // detached: under this platform no thread is ever joined.
  void thread_finished(concurrency::thread_t& t) noexcept override;
  [[noreturn]] void wait_forever() noexcept override;

  // Only the running thread may read them.
  [[nodiscard]] sim_counts_t counts() const noexcept { return counts_; }
  [[nodiscard]] time_point_t end() const noexcept { return end_; }

 private:
  enum class state_t : std::uint8_t { free, runnable, running, asleep, parked, forever, finished };

  // A binary semaphore on one futex word: the baton of one thread. post's
  // release pairs with wait's acquire, so each holder sees everything the
  // holders before it did.
  class baton_t {
   public:
    void post() noexcept;
    void wait() noexcept;

   private:
    std::atomic<std::uint32_t> word_{0};
  };

  struct slot_t {
    std::atomic<const concurrency::thread_t*> thread{nullptr};  // found by thread_entered
    const char* name = "";
    const char* where = "";                     // what a sleeping or waiting thread waits for
    const concurrency::wake_t* wake = nullptr;  // what a parked thread waits on
    state_t state = state_t::free;
    time_point_t deadline;
    baton_t baton;
  };

  [[nodiscard]] std::size_t self() const noexcept;
  void check_no_lock_held(const char* where) const noexcept;
  void make_runnable(std::size_t slot) noexcept;
  // The running thread `me` has left the running state: picks the next thread
  // and hands it the baton; if `me_waits`, returns when `me` runs again.
  void switch_from(std::size_t me, bool me_waits) noexcept;
  [[nodiscard]] std::size_t take_next() noexcept;
  void advance_clock() noexcept;
  [[noreturn]] void end_run() const noexcept;
  [[noreturn]] void report_deadlock() const noexcept;

  const sim_options_t options_;
  generator_t generator_;
  time_point_t now_ = origin;
  time_point_t end_;
  sim_counts_t counts_;

  slot_t slots_[max_threads];
  std::size_t slot_count_ = 0;
  std::size_t running_ = 0;
  std::size_t runnable_[max_threads] = {};  // slots, in the order they became runnable
  std::size_t runnable_count_ = 0;
  std::size_t asleep_[max_threads] = {};  // slots, in the order they fell asleep
  std::size_t asleep_count_ = 0;
};

}  // namespace railroad::sim
