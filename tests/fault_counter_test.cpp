// The page faults of the calling thread, told by the kernel's event where it
// allows one and by getrusage otherwise (each case in a child of its own,
// which chooses): the count moves with every fault, the kernel's on the
// thread's behalf too, and stands still while no page comes in.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "explore/fault_counter.hpp"
#include "explore/snapshot.hpp"
#include "sim/child_process.hpp"
#include "support/child_check.hpp"

namespace railroad::explore {
namespace {

class FaultCounter : public testing::TestWithParam<bool> {};

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one sequence, kept whole
TEST_P(FaultCounter, MovesWithEveryFaultOfTheThreadAndOnlyThen) {
  const bool evented = GetParam();
  const sim::child_result_t r = sim::run_child(
      [evented] {  // NOLINT(readability-function-cognitive-complexity): kept whole
        // The child has one thread.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        if (!evented && ::setenv("RAILROAD_NO_FAULT_EVENT", "1", 1) != 0) return 1;
        fault_counter_t faults;
        const bool opened = faults.open();
        CHILD_CHECK(opened == faults.evented());
        if (!evented) CHILD_CHECK(!opened);
        if (evented && !opened) std::fprintf(stderr, "fault_counter: no event here\n");
        constexpr std::size_t pg = 4096;
        // Many, as fast as they come: a kernel that throttled the event
        // (as it does sampling events that fire too often) would stop
        // counting after a few hundred in a tick.
        constexpr std::size_t pages = 4096;
        void* const map =
            ::mmap(nullptr, pages * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHILD_CHECK(map != MAP_FAILED);
        auto* const at = static_cast<volatile unsigned char*>(map);
        int pipe_ends[2] = {-1, -1};
        CHILD_CHECK(::pipe(pipe_ends) == 0);
        for (std::size_t p = 0; p < pages; ++p) {
          const auto before = faults.now();
          CHILD_CHECK(before.has_value());
          if (p % 2 == 0) {
            at[p * pg] = 1;  // a first write by the thread
          } else {
            // A first write by the kernel, into a page never touched.
            CHILD_CHECK(::write(pipe_ends[1], "k", 1) == 1);
            CHILD_CHECK(::read(pipe_ends[0], static_cast<unsigned char*>(map) + p * pg, 1) == 1);
          }
          const auto after = faults.now();
          CHILD_CHECK(after.has_value() && *after != *before);
          // Present now: touched again, it takes no fault (from the third
          // page on, when every line of this loop has run: a page of its code
          // comes in by a fault too; nor under a sanitizer, whose shadow
          // memory would).
          at[p * pg + 1] = 2;
          if (p >= 2 && snapshot_t::supported()) CHILD_CHECK(faults.now() == after);
        }
        return 0;
      },
      {.watchdog_seconds = 60});
  EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(EventOrNot, FaultCounter, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "event" : "system_call";
                         });

}  // namespace
}  // namespace railroad::explore
