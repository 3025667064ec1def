// sim_platform_t: a simulated clock and a deterministic scheduler behind the
// platform seam, so that the unchanged system runs for simulated days in
// seconds and gives the same output, byte for byte, for the same seed.
//
// Every thread of the system is known to the scheduler: the thread that
// installs the platform ("main") and every thread started through a start
// group. Exactly one of them runs at a time; it holds the baton until its
// next scheduling point: a step point (a monitor call begun outside any
// monitor, a line written outside a monitor, a read of system_time outside a
// monitor; the thread stays runnable) or a block (sleep_until a future
// deadline, park on a wake not yet set, wait_forever, a join, or its end).
// There the scheduler picks the next thread among all the runnable ones (the
// one that stops at a step point included) with its own seeded generator
// (splitmix64; the same seed gives the same choices on every machine and
// library), or asks the schedule observer of the options, and hands the baton
// over through that thread's own futex word: one wake and one wait per switch.
// What runs from one scheduling point to the next is a step (schedule.hpp);
// with an observer, the platform records what each step touched.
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
#include "sim/schedule.hpp"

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
  // Picks the thread at every scheduling point instead of the generator, and
  // hears of every step and jump of the clock; it must outlive the run.
  schedule_observer_t* observer = nullptr;
};

// Where a thread of the simulated platform is, for inspection between steps.
enum class thread_state_t : std::uint8_t {
  unknown,  // not a thread of this platform
  runnable,
  running,
  asleep,
  parked,  // in a monitor's entry, its start group or a join
  forever,
  finished,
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
  // Removes the thread, makes a thread waiting to join it runnable, and hands
  // the baton on; the OS thread then ends, joined or detached by its thread_t.
  void thread_finished(concurrency::thread_t& t) noexcept override;
  [[noreturn]] void wait_forever() noexcept override;
  // Blocks (hands the baton on) until `t` has finished.
  void before_join(concurrency::thread_t& t) noexcept override;

  [[nodiscard]] bool observes_steps() const noexcept override { return true; }
  // A scheduling point unless the caller holds a monitor lock.
  void step(concurrency::step_kind_t kind, const concurrency::monitor_t* monitor) noexcept override;
  // Monitors take bits in the order they are constructed (at most
  // max_monitors live at once).
  void monitor_created(const concurrency::monitor_t& m) noexcept override;
  void monitor_destroyed(const concurrency::monitor_t& m) noexcept override;
  void monitor_used(const concurrency::monitor_t& m) noexcept override;
  void touched(concurrency::shared_t what, std::size_t index,
               concurrency::access_t how) noexcept override;

  // The platform installed in this process, if any.
  [[nodiscard]] static sim_platform_t* installed() noexcept;
  // The name of the monitor that has or had bit `i`; nullptr if none had.
  [[nodiscard]] const char* monitor_name(std::size_t i) const noexcept;
  // Where thread `t` is now. Only the running thread may ask.
  [[nodiscard]] thread_state_t state_of(const concurrency::thread_t& t) const noexcept;
  // The name of the thread in `slot` ("main" for 0), or "" for a free slot.
  [[nodiscard]] const char* thread_name(std::size_t slot) const noexcept;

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
    concurrency::wake_t* joiner = nullptr;      // a thread waiting to join this one
    state_t state = state_t::free;
    // How the thread's next step begins, and on which monitor's bit.
    concurrency::step_kind_t next_kind = concurrency::step_kind_t::thread_start;
    std::uint8_t next_object = 0xff;
    time_point_t deadline;
    baton_t baton;
  };

  [[nodiscard]] std::size_t self() const noexcept;
  void check_no_lock_held(const char* where) const noexcept;
  void make_runnable(std::size_t slot) noexcept;
  // The running thread `me` has ended its step with `end`: picks the next
  // thread and hands it the baton; if `me_waits`, returns when `me` runs
  // again.
  void switch_from(std::size_t me, step_end_t end, bool me_waits) noexcept;
  [[nodiscard]] std::size_t take_next() noexcept;
  void begin_step(std::size_t slot) noexcept;
  // The bit of monitor `m`; a monitor constructed before the platform was
  // installed takes one at its first use.
  [[nodiscard]] std::uint8_t bit_of(const concurrency::monitor_t& m) noexcept;
  [[nodiscard]] std::size_t slot_of(const concurrency::thread_t& t) const noexcept;
  void advance_clock() noexcept;
  [[noreturn]] void end_run() const noexcept;
  [[noreturn]] void report_deadlock() const noexcept;

  const sim_options_t options_;
  schedule_observer_t* const observer_;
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

  step_record_t current_;  // the step that runs now, recorded with an observer
  const concurrency::monitor_t* monitors_[max_monitors] = {};  // live monitors by bit
  const char* monitor_names_[max_monitors] = {};               // names of every bit given
  std::size_t monitor_count_ = 0;                              // bits given so far
};

}  // namespace railroad::sim
