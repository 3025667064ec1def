// The snapshot of a process's private memory, each case in a child process of
// its own (a snapshot takes the whole process): state changed after the
// snapshot comes back, the heap stays sound across allocations made after it,
// pages first touched after it read as zero again, and what the restoring
// loop keeps on its stack, in shared memory or in a range left out survives.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "explore/snapshot.hpp"
#include "sim/child_process.hpp"
#include "support/child_check.hpp"

namespace railroad::explore {
namespace {

// Runs `body` in a child; its status and what it said.
void in_child(const std::function<int()>& body) {
  if (!snapshot_t::supported()) {
    // Under a sanitizer the shadow memory cannot come back: taking one fails.
    const sim::child_result_t r = sim::run_child(
        [] {
          try {
            const snapshot_t s;
          } catch (const std::runtime_error&) {
            return 0;
          }
          return 1;
        },
        {});
    EXPECT_EQ(r.status, 0) << r.err;
    return;
  }
  const sim::child_result_t r = sim::run_child(body, {.watchdog_seconds = 60});
  EXPECT_EQ(r.status, 0) << r.err;
}

int counter = 7;                   // data
char text[64] = "as it was";       // data
std::vector<int>* list = nullptr;  // on the heap, made before the snapshot
constexpr std::size_t untouched_size = 1U << 20;
unsigned char untouched[untouched_size];  // bss: no page touched before the snapshot

TEST(Snapshot, StateChangedAfterItComesBack) {
  in_child([] {
    list = new std::vector<int>{1, 2, 3};
    snapshot_t s;
    for (int round = 0; round < 20; ++round) {
      counter = 100 + round;
      std::strcpy(text, "changed");
      list->assign(1000, round);  // a new buffer; the old one freed
      untouched[round * 4096 + 5] = 1;
      s.restore();
      CHILD_CHECK(counter == 7);
      CHILD_CHECK(std::strcmp(text, "as it was") == 0);
      CHILD_CHECK(*list == (std::vector<int>{1, 2, 3}));
      for (std::size_t i = 0; i < untouched_size; i += 4096) CHILD_CHECK(untouched[i + 5] == 0);
    }
    // Those pages were copied by nobody: dropped, they read as zero.
    CHILD_CHECK(s.stats().reset_bytes > 0);
    CHILD_CHECK(s.stats().copied_bytes < s.stats().mapped_bytes);
    std::fprintf(stderr, "snapshot: %zu regions, %zu KiB mapped, %zu KiB copied\n",
                 s.stats().regions, s.stats().mapped_bytes / 1024, s.stats().copied_bytes / 1024);
    return 0;
  });
}

TEST(Snapshot, AllocationsAfterItDoNotCorruptTheHeap) {
  in_child([] {
    auto* before = new std::string(200, 'b');
    snapshot_t s;
    for (int round = 0; round < 10; ++round) {
      // Enough small blocks to move the program break, one large enough to be
      // a mapping of its own, some freed again; all left as a run leaves
      // them, reachable only from the heap: restore takes them back. (An
      // object on this stack that owns heap memory would outlive the restore
      // and free what is no longer its.)
      auto* blocks = new std::vector<std::unique_ptr<char[]>>;
      for (int i = 0; i < 2000; ++i) {
        blocks->emplace_back(new char[2000]);
        std::memset(blocks->back().get(), 0x5a, 2000);
      }
      blocks->resize(1000);
      void* large = std::malloc(std::size_t{4} << 20);
      CHILD_CHECK(large != nullptr);
      std::memset(large, 0xa5, std::size_t{4} << 20);
      before->assign(300, 'x');
      s.restore();
      CHILD_CHECK(*before == std::string(200, 'b'));
      // Memory the allocator takes from the kernel again reads as zero, as
      // calloc counts on.
      {
        // Blocks below the allocator's mapping threshold come from the
        // program break, where the blocks of the run lay.
        std::vector<unsigned char*> zeroed(60);
        for (unsigned char*& z : zeroed) {
          z = static_cast<unsigned char*>(std::calloc(100, 1000));
          CHILD_CHECK(z != nullptr);
          for (std::size_t i = 0; i < 100 * 1000; ++i) CHILD_CHECK(z[i] == 0);
        }
        for (unsigned char* z : zeroed) std::free(z);
        const std::vector<std::string> more(500, std::string(100, 'm'));
        CHILD_CHECK(more[499] == std::string(100, 'm'));
      }
      s.restore();
    }
    CHILD_CHECK(*before == std::string(200, 'b'));
    return 0;
  });
}

TEST(Snapshot, TheRestoringLoopKeepsItsStackSharedMemoryAndRangesLeftOut) {
  static int kept_static = 0;
  in_child([] {
    void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHILD_CHECK(shared != MAP_FAILED);
    auto* in_shared = static_cast<int*>(shared);
    alignas(4096) static int left_out[1024] = {};
    snapshot_t s({{left_out, sizeof left_out}});
    int on_stack = 0;
    for (int round = 0; round < 50; ++round) {
      ++counter;
      ++kept_static;
      ++*in_shared;
      ++left_out[0];
      ++on_stack;
      s.restore();
      CHILD_CHECK(counter == 7);
      CHILD_CHECK(kept_static == 0);
    }
    CHILD_CHECK(on_stack == 50);
    CHILD_CHECK(*in_shared == 50);
    CHILD_CHECK(left_out[0] == 50);
    CHILD_CHECK(s.stats().restores == 50);
    return 0;
  });
}

// Mappings of their own, with a page of no access between them (mapped,
// left out): a region with a few pages absent, copied whole, and two with
// many, looked up together until the page between them goes away.
TEST(Snapshot, PagesTouchedAfterItReadAsZeroInEveryShapeOfRegion) {
  in_child([] {
    constexpr std::size_t pg = 4096;
    struct region_t {
      std::size_t pages;
      std::size_t touched;  // the first pages, touched before the snapshot
    };
    constexpr region_t shapes[] = {{16, 15}, {64, 1}, {64, 0}};
    constexpr std::size_t total = 1 + 16 + 1 + 64 + 1 + 64 + 1;
    auto* const map = static_cast<unsigned char*>(
        ::mmap(nullptr, total * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHILD_CHECK(map != MAP_FAILED);
    unsigned char* at[3] = {};
    unsigned char* guard = map;
    for (std::size_t r = 0; r < 3; ++r) {
      CHILD_CHECK(::mprotect(guard, pg, PROT_NONE) == 0);
      at[r] = guard + pg;
      for (std::size_t p = 0; p < shapes[r].touched; ++p) at[r][p * pg] = 1;
      guard = at[r] + shapes[r].pages * pg;
    }
    CHILD_CHECK(::mprotect(guard, pg, PROT_NONE) == 0);
    snapshot_t s;
    for (int round = 0; round < 3; ++round) {
      // The last round with the page between the two large regions unmapped,
      // and a page touched first (a fault: the restore looks residency up).
      if (round == 2) {
        CHILD_CHECK(::munmap(at[2] - pg, pg) == 0);
        untouched[0] = 1;
      }
      for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t p = 0; p < shapes[r].pages; ++p) at[r][p * pg + 9] = 5;
      }
      s.restore();
      for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t p = 0; p < shapes[r].pages; ++p) {
          CHILD_CHECK(at[r][p * pg] == (p < shapes[r].touched ? 1 : 0));
          CHILD_CHECK(at[r][p * pg + 9] == 0);
        }
      }
      CHILD_CHECK(untouched[0] == 0);
    }
    return 0;
  });
}

// Rounds that touch again only pages touched before (zeroed in place, still
// present: no page fault, so no look-up) between rounds that touch one more.
TEST(Snapshot, PagesTouchedAnewAfterQuietRestoresReadAsZero) {
  in_child([] {
    constexpr std::size_t pg = 4096;
    snapshot_t s;
    for (std::size_t round = 0; round < 40; ++round) {
      const std::size_t pages = 1 + round / 8;
      for (std::size_t p = 0; p < pages; ++p) untouched[p * pg + 7] = 3;
      s.restore();
      // Only those pages: a read of one never touched would be a fault.
      for (std::size_t p = 0; p < pages; ++p) CHILD_CHECK(untouched[p * pg + 7] == 0);
    }
    CHILD_CHECK(s.stats().looked_up < s.stats().restores);
    return 0;
  });
}

// Pages written after the snapshot come back, with the kernel telling which
// were written and without (the way every restore takes where it cannot):
// a page written anew after many quiet restores (no page fault between), a
// page the kernel writes (a read()), the heap, a page never touched before.
class SnapshotWrites : public testing::TestWithParam<bool> {};

alignas(4096) unsigned char read_into[4096];  // data: resident when taken

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one sequence, kept whole
TEST_P(SnapshotWrites, EveryPageWrittenComesBack) {
  const bool tracked = GetParam();
  in_child([tracked] {  // NOLINT(readability-function-cognitive-complexity): kept whole
    constexpr std::size_t pg = 4096;
    int pipe_ends[2] = {-1, -1};
    CHILD_CHECK(::pipe(pipe_ends) == 0);
    read_into[0] = 'r';
    list = new std::vector<int>{1, 2, 3};
    // A free block at the top of the heap, marked: trimmed away in a round
    // (the break goes down), its pages come back with the mark.
    void* const top_block = std::malloc(20 * pg);  // NOLINT(cppcoreguidelines-no-malloc)
    CHILD_CHECK(top_block != nullptr);
    std::memset(top_block, 0x6d, 20 * pg);
    const auto top_mark = reinterpret_cast<std::uintptr_t>(top_block) + 10 * pg;
    // Called through a pointer: the compiler would take the address kept
    // for a use of the block after it is freed.
    void (*volatile release)(void*) = std::free;  // NOLINT(cppcoreguidelines-no-malloc)
    release(top_block);
    // The child has one thread.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (!tracked && ::setenv("RAILROAD_NO_WRITE_TRACKING", "1", 1) != 0) return 1;
    snapshot_t s;
    s.track_writes();
    s.restore();  // a whole one: tracking begins after it
    const bool tracking = s.tracks_writes();
    if (!tracked) CHILD_CHECK(!tracking);
    if (tracked && !tracking) std::fprintf(stderr, "snapshot: the kernel tracks no writes here\n");
    constexpr std::size_t rounds = 48;
    for (std::size_t round = 0; round < rounds; ++round) {
      // Quiet rounds write again only what was written before.
      counter = 100;
      if (round % 8 == 7) {
        untouched[(round / 8) * pg + 1] = 9;  // a page first written now
        text[1] = 'X';
        CHILD_CHECK(::write(pipe_ends[1], "kernel", 6) == 6);
        CHILD_CHECK(::read(pipe_ends[0], read_into, sizeof read_into) == 6);
        list->assign(100, 4);
      }
      if (round == 20) {
        CHILD_CHECK(::malloc_trim(0) == 1);
        CHILD_CHECK(reinterpret_cast<std::uintptr_t>(::sbrk(0)) < top_mark);
      }
      s.restore();
      // NOLINTNEXTLINE(performance-no-int-to-ptr): freed heap, mapped again
      CHILD_CHECK(*reinterpret_cast<const volatile unsigned char*>(top_mark) == 0x6d);
      CHILD_CHECK(counter == 7);
      CHILD_CHECK(std::strcmp(text, "as it was") == 0);
      CHILD_CHECK(read_into[0] == 'r');
      CHILD_CHECK(*list == (std::vector<int>{1, 2, 3}));
      for (std::size_t p = 0; p <= round / 8; ++p) CHILD_CHECK(untouched[p * pg + 1] == 0);
    }
    if (tracking) {
      // Only pages written came back, and the kernel was asked after a fault only.
      CHILD_CHECK(s.stats().tracked == rounds);
      CHILD_CHECK(s.stats().written_bytes < 64 * pg);
      CHILD_CHECK(s.stats().asked < rounds);
    } else {
      CHILD_CHECK(s.stats().tracked == 0);
    }
    return 0;
  });
}

INSTANTIATE_TEST_SUITE_P(TrackedOrNot, SnapshotWrites, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "tracked" : "untracked";
                         });

TEST(Snapshot, OneOutsideTheStackIsRefused) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshot under a sanitizer";
  const sim::child_result_t r = sim::run_child(
      [] {
        static std::unique_ptr<snapshot_t> on_heap;
        on_heap = std::make_unique<snapshot_t>();
        return 0;
      },
      {});
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_NE(r.err.find("must live on the stack"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace railroad::explore
