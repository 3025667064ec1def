// Nothing is allocated once the system runs: a whole simulated day, counted by
// a replaced global operator new (or, in sanitizer builds, the sanitizer's
// allocator hook), from the moment start-up is over (main then only waits for
// ever) to the end of the run; also with a schedule observer that checks the
// invariants after every step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "check/invariants.hpp"
#include "sim/run_in_child.hpp"
#include "sim/schedule.hpp"
#include "sim/sim_platform.hpp"
#include "startup.hpp"

namespace {

// Constant-initialized, so an operator new that runs during static initialization already finds
// both atomics valid.
std::atomic<long> allocations{0};
std::atomic<bool> counting{false};

// Runs inside the allocator itself, so it must neither allocate nor throw. While counting is
// false, allocations pass uncounted.
void count() noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#ifdef RAILROAD_SANITIZED
// The sanitizers bring their own operator new; their allocator reports every
// allocation, malloc included, to a hook.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t) { count(); }
void on_free(const volatile void*) {}
void install_counter() { (void)__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
}  // namespace
#else
namespace {
// Replacing operator new takes effect at link time, so nothing is left to do at run time; the
// empty function lets the test call the same name in both builds.
void install_counter() {}

void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
  count();
  // malloc(0) may return null, which the check below would take for exhausted memory.
  if (size == 0) size = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 become (100 + 63) / 64 * 64 = 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
// The exception has to be caught here: leaving a noexcept function it would end the process
// instead of giving the caller null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// Every form of delete can use free, because allocate gets its memory from malloc or
// aligned_alloc, and free takes back both.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#endif

namespace {

long start_up_allocations = 0;

// Formats into a stack buffer and writes straight to the descriptor. Two 64-bit counts of up to 20
// characters, the space, the newline and the terminator need 43 bytes at most.
void report_count() noexcept {
  char text[64];
  const int n =
      std::snprintf(text, sizeof text, "%ld %ld\n", start_up_allocations, allocations.load());
  if (n > 0) (void)::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
}

// Picks at random and checks the invariants after every step.
class checking_observer_t final : public railroad::sim::schedule_observer_t {
 public:
  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    return runnable[generator_.below(static_cast<std::uint32_t>(n))];
  }
  void step_done(const railroad::sim::step_record_t& s) noexcept override {
    if (s.locks_held == 0 && railroad::check::check_system_invariants() != nullptr) ::_exit(5);
  }
  void clock_jumped(std::int64_t, std::uint32_t) noexcept override {}

 private:
  railroad::sim::generator_t generator_{3};
};
checking_observer_t checking;

class SimulatedDay : public ::testing::TestWithParam<bool> {};

TEST_P(SimulatedDay, AllocatesNothingAfterStartUp) {
  railroad::sim::run_options_t options;
  if (GetParam()) options.observer = &checking;
  options.length = railroad::concurrency::milliseconds(86'400'000);
  options.before = [] {
    install_counter();
    counting = true;
  };
  options.body = [] {
    // One allocation of the test's own: proof that the counter counts
    // (start-up itself may allocate nothing).
    ::operator delete(::operator new(1));
    railroad::start_up();
    start_up_allocations = allocations.exchange(0);
  };
  options.at_end = report_count;
  const railroad::sim::run_result_t r = railroad::sim::run_in_child(options);
  ASSERT_EQ(r.status, 0) << r.err;
  long during_start_up = -1;
  long afterwards = -1;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "%ld %ld", &during_start_up, &afterwards), 2) << r.err;
  EXPECT_GT(during_start_up, 0) << "the counting operator new is the one in use";
  EXPECT_EQ(afterwards, 0);
  EXPECT_GT(r.out.size(), 1'000'000U);
}

// Bool() runs the test twice: with false the observer option keeps its default, with true the
// checking observer picks the threads.
INSTANTIATE_TEST_SUITE_P(SeededOrObserved, SimulatedDay, ::testing::Bool());

}  // namespace
