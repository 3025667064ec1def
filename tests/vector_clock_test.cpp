// The vector clock of the reduction: what a step has seen, joins, and the
// widest counts a clock holds.
#include <gtest/gtest.h>

#include "explore/vector_clock.hpp"

namespace railroad::explore {
namespace {

TEST(VectorClock, AFreshClockHasSeenNothing) {
  const vector_clock_t c;
  for (std::size_t t = 0; t < max_threads; ++t) {
    EXPECT_EQ(c[t], 0U);
    EXPECT_FALSE(c.has_seen(t, 0));
  }
}

TEST(VectorClock, SeeingAStepCountsEveryEarlierStepOfItsThread) {
  vector_clock_t c;
  c.see(3, 4);  // the fifth step of thread 3
  EXPECT_EQ(c[3], 5U);
  for (vector_clock_t::count_t i = 0; i <= 4; ++i) EXPECT_TRUE(c.has_seen(3, i)) << i;
  EXPECT_FALSE(c.has_seen(3, 5));
  EXPECT_FALSE(c.has_seen(2, 0));
}

TEST(VectorClock, JoinTakesTheLaterCountOfEachThread) {
  vector_clock_t a;
  a.see(0, 6);
  a.see(1, 1);
  vector_clock_t b;
  b.see(1, 3);
  b.see(max_threads - 1, 0);
  vector_clock_t joined = a;
  joined.join(b);
  EXPECT_EQ(joined[0], 7U);
  EXPECT_EQ(joined[1], 4U);
  EXPECT_EQ(joined[max_threads - 1], 1U);
  // Join is commutative and idempotent: the order in which a step's
  // predecessors are joined does not matter.
  vector_clock_t other = b;
  other.join(a);
  EXPECT_EQ(joined, other);
  other.join(a);
  EXPECT_EQ(joined, other);
}

TEST(VectorClock, CountsReachTheLongestRun) {
  // A run holds at most 2^15 steps; a clock counts every one of one thread.
  vector_clock_t c;
  c.see(0, (1U << 15) - 1);
  EXPECT_TRUE(c.has_seen(0, (1U << 15) - 1));
  EXPECT_FALSE(c.has_seen(0, 1U << 15));
}

}  // namespace
}  // namespace railroad::explore
