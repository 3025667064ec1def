// The real platform: CLOCK_MONOTONIC, absolute clock_nanosleep, and one futex
// word per waiting caller.
#include "concurrency/platform.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <type_traits>

#include "concurrency/futex.hpp"
#include "concurrency/thread.hpp"
#include "concurrency/write_stderr.hpp"

namespace railroad::concurrency {
namespace {

// Each OS thread's own record, for every platform that runs threads as OS
// threads.
thread_local thread_record_t os_thread_record;

static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(std::uintptr_t),
              "a thread_t's handle holds a pthread_t");

void* os_thread_main(void* arg) noexcept {
  auto& t = *static_cast<thread_t*>(arg);
  ::pthread_setname_np(::pthread_self(), t.name());  // names are at most 15 characters
  t.execute();
  return nullptr;
}

class real_platform_t final : public platform_t {
 public:
  time_point_t now() noexcept override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return time_point_t::from_nanoseconds(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec);
  }

  void sleep_until(time_point_t deadline) noexcept override {
    const std::int64_t ns = deadline.nanoseconds();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ns < 0 || deadline <= now()) return;  // past: no sleep in the kernel, however short
    // A signal interrupts the sleep; the deadline stays the same.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  void park(wake_t& w) noexcept override {
    std::uint32_t expected = wake_t::clear;
    if (!w.word.compare_exchange_strong(expected, wake_t::sleeping, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
      return;  // set already
    }
    while (w.word.load(std::memory_order_acquire) == wake_t::sleeping) {
      futex(w.word, FUTEX_WAIT_PRIVATE, wake_t::sleeping);
    }
  }

  void unpark(wake_t& w) noexcept override {
    // Only the exchange touches `w` itself: once it is done the waiter may
    // return and its frame be reused. FUTEX_WAKE on a stale address can at
    // most wake a futex waiter there spuriously, and every wait here loops.
    auto* const word = &w.word;
    if (word->exchange(wake_t::set, std::memory_order_release) == wake_t::sleeping) {
      futex(*word, FUTEX_WAKE_PRIVATE, 1);
    }
  }

  void start_thread(thread_t& t) noexcept override {
    pthread_t handle{};
    if (::pthread_create(&handle, nullptr, os_thread_main, &t) != 0) {
      static constexpr char message[] = "railroad: cannot start a thread\n";
      write_to_stderr(message, sizeof message - 1);
      std::abort();
    }
    t.platform_handle() = static_cast<std::uintptr_t>(handle);
  }

  void join_thread(thread_t& t) noexcept override {
    ::pthread_join(static_cast<pthread_t>(t.platform_handle()), nullptr);
  }

  void release_thread(thread_t& t) noexcept override {
    ::pthread_detach(static_cast<pthread_t>(t.platform_handle()));
  }

  [[noreturn]] void wait_forever() noexcept override {
    for (;;) ::pause();
  }
};

real_platform_t the_real_platform;

}  // namespace

thread_record_t& platform_t::current() noexcept { return os_thread_record; }

time_point_t platform_t::now_in(const clock_grid_t& grid) noexcept {
  (void)grid;
  return now();
}

void platform_t::end_process(int status) noexcept { ::_exit(status); }

void use_platform(platform_t& p) noexcept {
  detail::chosen_platform.store(&p, std::memory_order_relaxed);
  const bool observed = p.observes_steps();
  detail::footprints_observed.store(observed && p.records_footprints(), std::memory_order_relaxed);
  detail::fine_steps_observed.store(observed && p.observes_fine_steps(), std::memory_order_relaxed);
  detail::steps_observed.store(observed, std::memory_order_relaxed);
}

platform_t& real_platform() noexcept { return the_real_platform; }

}  // namespace railroad::concurrency
