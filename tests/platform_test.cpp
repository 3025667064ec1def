// The real platform and threads: sleeping until a deadline, parking, start
// groups, and the end of a thread that a range error leaves.
//
// No test here bounds how long anything takes; each only checks that nothing
// happens too early.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <limits>
#include <thread>

#include "concurrency/platform.hpp"
#include "concurrency/range.hpp"
#include "concurrency/thread.hpp"
#include "support/test_platform.hpp"
#include "support/thread_probe.hpp"

namespace railroad::concurrency {
namespace {

platform_t& real() { return real_platform(); }

// The voluntary context switches of the calling thread so far: every time it
// blocked in the kernel (a sleep, a wait), and nothing else.
long blocked_so_far() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
  return usage.ru_nvcsw;
}

// A past deadline returns at once: the thread never blocks in the kernel, so
// its count of voluntary context switches stays where it was. No clock is
// read, and a real sleep of any length, however short, is caught.
TEST(RealPlatform, SleepUntilAPastDeadlineReturnsAtOnce) {
  const time_point_t now = real().now();
  const std::array<time_point_t, 6> deadlines = {
      now,
      now + time_span_t::from_nanoseconds(-1),
      now + milliseconds(-3'600'000),
      time_point_t{},
      time_point_t::from_nanoseconds(-5'000'000'000),
      time_point_t::from_nanoseconds(std::numeric_limits<std::int64_t>::min())};
  for (const time_point_t deadline : deadlines) {
    const long before = blocked_so_far();
    real().sleep_until(deadline);  // a sleep towards any of these never ends
    EXPECT_EQ(blocked_so_far(), before) << "blocked on deadline " << deadline.nanoseconds();
  }
  // The count does move for a real sleep, however short: the check above
  // would see one.
  const long before = blocked_so_far();
  real().sleep_until(real().now() + time_span_t::from_nanoseconds(200'000));
  EXPECT_GT(blocked_so_far(), before);
}

TEST(RealPlatform, SleepUntilNeverReturnsBeforeItsDeadline) {
  for (std::int64_t k = 0; k < 25; ++k) {
    const time_point_t deadline = real().now() + time_span_t::from_nanoseconds(k * 173'011 + 7);
    real().sleep_until(deadline);
    EXPECT_GE(real().now(), deadline) << "step " << k;
  }
}

std::atomic<int> signals_handled{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void count_signal(int) { signals_handled.fetch_add(1); }

TEST(RealPlatform, SignalDoesNotEndASleepEarly) {
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  std::atomic<pid_t> tid{0};
  std::atomic<bool> woke{false};
  std::atomic<std::int64_t> woke_at{0};
  const time_point_t deadline = real().now() + milliseconds(300);
  std::thread sleeper([&] {
    tid.store(testing::this_thread_id());
    real().sleep_until(deadline);
    woke_at.store(real().now().nanoseconds());
    woke.store(true);
  });
  while (tid.load() == 0) std::this_thread::yield();

  int sent_while_asleep = 0;
  for (int i = 0; i < 3; ++i) {
    if (!testing::wait_until_blocked_in(tid.load(), SYS_clock_nanosleep,
                                        [&] { return woke.load(); })) {
      break;
    }
    const int handled = signals_handled.load();
    ASSERT_EQ(::pthread_kill(sleeper.native_handle(), SIGUSR1), 0);
    ++sent_while_asleep;
    while (signals_handled.load() == handled && !woke.load()) std::this_thread::yield();
  }
  sleeper.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GE(time_point_t::from_nanoseconds(woke_at.load()), deadline);
  if (sent_while_asleep == 0) GTEST_SKIP() << "the sleeper never was seen asleep";
}

TEST(ClockGrid, CellsRoundDownOnEitherSideOfTheBaseAndHoldTheirMiddle) {
  clock_grid_t g("tenths", milliseconds(100));
  g.set_base(time_point_t::from_nanoseconds(1'000'000'000));
  struct case_t {
    std::int64_t ns;
    std::int64_t cell;
  };
  for (const case_t c :
       {case_t{1'000'000'000, 0}, case_t{1'099'999'999, 0}, case_t{1'100'000'000, 1},
        case_t{999'999'999, -1}, case_t{900'000'000, -1}, case_t{899'999'999, -2}}) {
    EXPECT_EQ(g.cell(time_point_t::from_nanoseconds(c.ns)), c.cell) << c.ns;
    EXPECT_EQ(g.cell(g.middle(c.cell)), c.cell) << c.ns;
  }
}

TEST(RealPlatform, AReadThroughAGridIsTheClocksOwnReading) {
  clock_grid_t g("seconds", milliseconds(1000));
  const time_point_t before = real().now();
  const time_point_t read = real().now_in(g);
  const time_point_t after = real().now();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
  EXPECT_NE(g.middle(g.cell(read)), read);  // not rounded: a middle lies on a half second
}

TEST(RealPlatform, ParkReturnsOnceItsWakeIsSet) {
  {
    wake_t w;
    real().unpark(w);
    real().park(w);  // set already
    EXPECT_TRUE(w.is_set());
  }
  // A new wake each round, in the place of the last one: park returns only
  // once its own wake is set, however the wakes before it were released.
  std::atomic<wake_t*> slot{nullptr};
  constexpr int rounds = 2000;
  std::thread setter([&] {
    for (int i = 0; i < rounds; ++i) {
      wake_t* w = nullptr;
      while ((w = slot.exchange(nullptr)) == nullptr) std::this_thread::yield();
      real().unpark(*w);
    }
  });
  int value = 0;
  for (int i = 0; i < rounds; ++i) {
    wake_t w;
    slot.store(&w);
    real().park(w);
    EXPECT_TRUE(w.is_set());
    ++value;
  }
  setter.join();
  EXPECT_EQ(value, rounds);
}

// A member whose set-up finishes only once its creator is parked in start, so
// a creator that went on early would find the set-up unfinished.
class member_t final : public thread_t {
 public:
  member_t(const char* name, testing::test_platform_t& p, int mark) noexcept
      : thread_t(name), platform_(p), mark_(mark) {}

  // Written by set_up, read by the creator once start has returned.
  int written = 0;
  bool creator_parked = false;
  std::array<char, 16> os_name{};

 protected:
  void set_up() override {
    creator_parked = platform_.wait_for_parks(1);
    ::pthread_getname_np(::pthread_self(), os_name.data(), os_name.size());
    written = mark_;
  }
  void run() override {}

 private:
  testing::test_platform_t& platform_;
  const int mark_;
};

TEST(StartGroup, CreatorGoesOnOnlyWhenEverySetUpHasFinished) {
  testing::test_platform_t platform;
  member_t a("alpha", platform, 1);
  member_t b("bravo", platform, 2);
  member_t c("charlie", platform, 3);
  start_group_t group;
  group.add(a);
  group.add(b);
  group.add(c);
  group.start();
  EXPECT_EQ(a.written, 1);
  EXPECT_EQ(b.written, 2);
  EXPECT_EQ(c.written, 3);
  for (member_t* m : {&a, &b, &c}) {
    EXPECT_TRUE(m->creator_parked);
    EXPECT_STREQ(m->os_name.data(), m->name());
  }
  a.join();
  b.join();
  c.join();
}

class failing_t final : public thread_t {
 public:
  failing_t() noexcept : thread_t("failing") {}

 protected:
  void set_up() override {}
  void run() override { throw range_error_t("load", 9, 0, 8); }
};

TEST(ThreadDeathTest, RangeErrorLeavingRunEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        failing_t t;
        start_group_t group;
        group.add(t);
        group.start();
        t.join();
      },
      ::testing::ExitedWithCode(1), "^railroad: range error: load 9 out of range 0 \\.\\. 8\n$");
}

}  // namespace
}  // namespace railroad::concurrency
