// Images of the memory at rest, in a child process (they need a snapshot):
// what makes two states the same (a byte of state) and what does not (bytes
// of bookkeeping, dead bytes, a page put back as it was), and put_back()
// bringing back the memory an image holds.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "explore/snapshot.hpp"
#include "explore/state.hpp"
#include "sim/child_process.hpp"
#include "support/child_check.hpp"

namespace railroad::explore {
namespace {

constexpr std::size_t pg = image_page;
constexpr std::size_t area_pages = 160;   // room for a dead span long enough not to be looked up
constexpr std::size_t touched_pages = 6;  // the first ones, before the snapshot
alignas(pg) unsigned char area[area_pages][pg];

// A page of state with some bookkeeping in it, and one that is all of it.
constexpr std::size_t books_page = 2;
constexpr std::size_t books_at = 100;
constexpr std::size_t books_size = 16;
constexpr std::size_t all_books_page = 3;

struct case_t {
  const char* name;
  std::size_t page;
  std::size_t at;
  unsigned char value;  // written at area[page][at]; 0 on a byte that holds 0 writes it back
  // One dead range, [dead_from, dead_to) in bytes from the start of the area; empty if equal.
  std::size_t dead_from;
  std::size_t dead_to;
  bool same;  // as the memory of the snapshot
};

constexpr std::size_t off(std::size_t page, std::size_t at) { return page * pg + at; }

constexpr case_t cases[] = {
    {"nothing written", 0, 0, 0x11, 0, 0, true},  // writes the byte it holds
    {"a byte of a page resident when taken", 1, 7, 0x42, 0, 0, false},
    {"bookkeeping in a page of state", books_page, books_at + 3, 0x42, 0, 0, true},
    {"a byte just below the bookkeeping", books_page, books_at - 1, 0x42, 0, 0, false},
    {"a byte just above the bookkeeping", books_page, books_at + books_size, 0x42, 0, 0, false},
    {"a page all bookkeeping", all_books_page, 5, 0x42, 0, 0, true},
    {"a page first touched since, with a zero", 6, 0, 0, 0, 0, true},
    {"a page first touched since, with a value", 7, 9, 3, 0, 0, false},
    {"a dead byte of a page partly dead", 4, 3000, 0x42, off(4, 2000), off(5, 0), true},
    {"a live byte of a page partly dead", 4, 100, 0x42, off(4, 2000), off(5, 0), false},
    // Dead bytes read as zero in an image, whatever they held when taken.
    {"a page partly dead, unchanged", 1, 7, 0x11 + 1 + 7, off(1, 2000), off(2, 0), false},
    {"a byte of a page wholly dead", 5, 10, 0x42, off(4, 2000), off(6, 100), true},
    {"a byte of a page first touched since, dead", 6, 50, 0x42, off(4, 2000), off(6, 100), true},
    {"a live byte after a dead range", 6, 200, 0x42, off(4, 2000), off(6, 100), false},
    {"a byte of a page in a long dead span", 100, 5, 0x42, off(4, 10), off(150, 0), true},
    {"a byte just after a long dead span", 150, 0, 0x42, off(4, 10), off(150, 0), false},
    {"a live byte before a long dead span", 4, 5, 0x42, off(4, 10), off(150, 0), false},
};

// The byte each page holds when taken: the pages where dead ranges lie hold
// zeros, as a fresh stack does (dead bytes read as zero in an image).
constexpr std::size_t zero_from = 4;
unsigned char as_taken(std::size_t page, std::size_t at) {
  return page < zero_from ? static_cast<unsigned char>(0x11 + page + at) : 0;
}

// A pool of pages in shared memory, outside any snapshot.
page_pool_t& shared_pool() {
  constexpr std::uint32_t pages = 4096;
  void* const at = ::mmap(nullptr, page_pool_t::bytes_for(pages), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) std::abort();
  return *page_pool_t::lay_out(at, pages);
}

// With the kernel telling which pages were written, and without.
class StateImages : public testing::TestWithParam<bool> {};

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one sequence, kept whole
TEST_P(StateImages, TellStatesApartByTheirStateAloneAndPutThemBack) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshot under a sanitizer";
  const bool tracked = GetParam();
  const sim::child_result_t r = sim::run_child(
      [tracked] {  // NOLINT(readability-function-cognitive-complexity): kept whole
        // The child has one thread.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        if (!tracked && ::setenv("RAILROAD_NO_WRITE_TRACKING", "1", 1) != 0) return 1;
        for (std::size_t p = 0; p < touched_pages; ++p) {
          for (std::size_t i = 0; i < pg; ++i) area[p][i] = as_taken(p, i);
        }
        // Slots and pages shared, scratch left out: none is the snapshot's.
        constexpr std::size_t n_slots = 3;
        void* const shared = ::mmap(nullptr, n_slots * sizeof(image_t), PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        CHILD_CHECK(shared != MAP_FAILED);
        auto* const slots = static_cast<image_t*>(shared);
        page_pool_t& pool = shared_pool();
        constexpr std::size_t scratch_room = std::size_t{64} << 20;
        void* const scratch = ::mmap(nullptr, scratch_room, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        CHILD_CHECK(scratch != MAP_FAILED);
        // What this process writes on its own between a restore and a take.
        const byte_range_t kernel = kernel_written_area();
        bookkeeping_t books;
        books.add(&area[books_page][books_at], books_size);
        books.add(&area[all_books_page][0], pg);
        books.add(&errno, sizeof errno);
        books.add(kernel.begin, static_cast<std::size_t>(kernel.end - kernel.begin));
        snapshot_t base({{scratch, scratch_room}});
        CHILD_CHECK(state_memory_t::scratch_size(base) <= scratch_room);
        state_memory_t memory(base, static_cast<unsigned char*>(scratch), books, pool);
        base.track_writes({{kernel.begin, static_cast<std::size_t>(kernel.end - kernel.begin)}});

        base.restore();
        if (!tracked) CHILD_CHECK(!base.tracks_writes());
        memory.take(slots[0], nullptr, 0);
        CHILD_CHECK(slots[0].hashed == 0);
        for (const case_t& c : cases) {
          std::fprintf(stderr, "case: %s\n", c.name);
          const byte_range_t dead[] = {{&area[0][0] + c.dead_from, &area[0][0] + c.dead_to}};
          const std::size_t n_dead = c.dead_from < c.dead_to ? 1 : 0;
          base.restore();
          area[c.page][c.at] = c.value;
          memory.take(slots[1], dead, n_dead);
          CHILD_CHECK(same_state(slots[0], slots[1], books, pool) == c.same);
          CHILD_CHECK(same_state(slots[1], slots[0], books, pool) == c.same);
          CHILD_CHECK((slots[1].hashed == 0) == c.same);
          // Put back, the memory is as the image holds it: the byte written,
          // every other byte as taken.
          base.restore();
          area[1][8] = 0x77;  // undone by the put_back
          memory.put_back(slots[1]);
          CHILD_CHECK(area[1][8] == as_taken(1, 8));
          const bool dead_byte = c.dead_from <= off(c.page, c.at) && off(c.page, c.at) < c.dead_to;
          if (!dead_byte) CHILD_CHECK(area[c.page][c.at] == c.value);
          memory.take(slots[2], dead, n_dead);
          CHILD_CHECK(same_state(slots[1], slots[2], books, pool));
          CHILD_CHECK(slots[1].hash == slots[2].hash);
        }
        // Two images that both differ from the memory taken: alike where
        // they differ only in bookkeeping, apart where the state differs.
        const auto take_with = [&](image_t& into, unsigned char state, unsigned char kept) {
          base.restore();
          area[books_page][books_at - 1] = state;
          area[books_page][books_at + 1] = kept;
          memory.take(into, nullptr, 0);
        };
        take_with(slots[0], 1, 1);
        take_with(slots[1], 1, 2);
        CHILD_CHECK(same_state(slots[0], slots[1], books, pool));
        CHILD_CHECK(slots[0].hash == slots[1].hash);
        take_with(slots[1], 2, 1);
        CHILD_CHECK(!same_state(slots[0], slots[1], books, pool));
        // An image taken in another process (another worker) may hold a
        // page this one never wrote: put back, it counts as written.
        constexpr std::size_t elsewhere = 8;  // no case touches it
        image_t& other = slots[2];
        for (std::uint32_t i = 0; i < other.pages; ++i) pool.let_go(other.page[i].page);
        other.pages = 1;
        other.page[0] = {.address = reinterpret_cast<std::uintptr_t>(&area[elsewhere][0]),
                         .hash = 1,
                         .page = pool.take(),
                         .neutral = 0};
        std::memset(pool.data(other.page[0].page), 0, pg);
        pool.data(other.page[0].page)[3] = 0x5c;
        memory.put_back(other);
        CHILD_CHECK(area[elsewhere][3] == 0x5c);
        memory.take(slots[1], nullptr, 0);
        CHILD_CHECK(slots[1].pages == 1 && slots[1].page[0].address == other.page[0].address);
        // The same as the image put back: its page held again, not copied.
        CHILD_CHECK(slots[1].page[0].page == other.page[0].page);
        // A page written alike by two runs apart is one page of the pool,
        // though another image came between.
        const auto take_byte = [&](image_t& into, unsigned char value) {
          base.restore();
          area[1][9] = value;
          memory.take(into, nullptr, 0);
        };
        take_byte(slots[0], 0x61);
        take_byte(slots[1], 0x62);
        take_byte(slots[2], 0x61);
        CHILD_CHECK(slots[0].pages == 1 && slots[2].pages == 1);
        CHILD_CHECK(slots[2].page[0].page == slots[0].page[0].page);
        CHILD_CHECK(slots[1].page[0].page != slots[0].page[0].page);
        // Dead bytes that begin a page (a stopped fiber's top page) are taken
        // as zero whatever they hold, and put back as zero; bytes they no
        // longer cover count again.
        constexpr std::size_t top = 4;
        const auto take_top = [&](image_t& into, std::size_t dead_to) {
          const byte_range_t dead[] = {{&area[top][0], &area[top][0] + dead_to}};
          memory.take(into, dead, 1);
        };
        base.restore();
        area[top][3000] = 0x42;
        take_top(slots[0], 2000);
        memory.put_back(slots[0]);
        std::memset(&area[top][0], 0x5a, 2000);  // left by a deeper call, now returned
        take_top(slots[1], 2000);
        CHILD_CHECK(slots[0].pages == 1 && slots[1].pages == 1);
        CHILD_CHECK(slots[1].page[0].page == slots[0].page[0].page);
        CHILD_CHECK(slots[1].hash == slots[0].hash);
        memory.put_back(slots[1]);
        CHILD_CHECK(area[top][0] == 0 && area[top][1999] == 0 && area[top][3000] == 0x42);
        area[top][1500] = 0x5a;  // live once the fiber stands lower
        take_top(slots[1], 1000);
        CHILD_CHECK(!same_state(slots[0], slots[1], books, pool));
        area[top][1500] = 0;
        take_top(slots[1], 1000);
        CHILD_CHECK(same_state(slots[0], slots[1], books, pool));
        take_top(slots[1], 3500);  // the byte at 3000 dead too
        CHILD_CHECK(!same_state(slots[0], slots[1], books, pool));
        area[top][3000] = 0;
        take_top(slots[2], 0);
        CHILD_CHECK(same_state(slots[1], slots[2], books, pool));
        CHILD_CHECK(slots[1].hash == slots[2].hash);
        base.restore();
        CHILD_CHECK(area[elsewhere][3] == 0);
        CHILD_CHECK((base.stats().tracked > 0) == base.tracks_writes());
        return 0;
      },
      {.watchdog_seconds = 60});
  EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(TrackedOrNot, StateImages, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "tracked" : "untracked";
                         });

// A take looks residency up only after a page fault: a page that came in
// since an image taken without a look-up comes into the next one, and so
// does one that came in within a long dead span the last look-up left out.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one sequence, kept whole
TEST(StateImage, PagesThatCameInSinceTheLastLookUpComeIntoTheNextImage) {
  if (!snapshot_t::supported()) GTEST_SKIP() << "no snapshot under a sanitizer";
  const sim::child_result_t r = sim::run_child(
      [] {
        void* const shared = ::mmap(nullptr, 2 * sizeof(image_t), PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        CHILD_CHECK(shared != MAP_FAILED);
        auto* const slots = static_cast<image_t*>(shared);
        page_pool_t& pool = shared_pool();
        constexpr std::size_t scratch_room = std::size_t{64} << 20;
        void* const scratch = ::mmap(nullptr, scratch_room, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        CHILD_CHECK(scratch != MAP_FAILED);
        const byte_range_t kernel = kernel_written_area();
        bookkeeping_t books;
        books.add(&errno, sizeof errno);
        books.add(kernel.begin, static_cast<std::size_t>(kernel.end - kernel.begin));
        snapshot_t base({{scratch, scratch_room}});
        state_memory_t memory(base, static_cast<unsigned char*>(scratch), books, pool);
        base.restore();
        memory.take(slots[0], nullptr, 0);
        memory.take(slots[1], nullptr, 0);  // its pages mapped from now on
        std::size_t looked = memory.stats().looked_up;
        memory.take(slots[1], nullptr, 0);
        CHILD_CHECK(memory.stats().looked_up == looked);  // no fault since: no look-up
        CHILD_CHECK(same_state(slots[0], slots[1], books, pool));
        constexpr std::size_t fresh = 120;  // never touched yet
        area[fresh][5] = 0x42;
        memory.take(slots[1], nullptr, 0);
        CHILD_CHECK(!same_state(slots[0], slots[1], books, pool));

        // A page that comes in while wholly dead, in a span long enough that
        // the look-up leaves it out, then live, with no fault between.
        base.restore();
        constexpr std::size_t in_dead = 100;
        area[in_dead][5] = 0x42;
        const byte_range_t dead[] = {{&area[4][0], &area[150][0]}};
        memory.take(slots[1], dead, 1);
        CHILD_CHECK(same_state(slots[0], slots[1], books, pool));
        looked = memory.stats().looked_up;
        memory.take(slots[1], nullptr, 0);
        CHILD_CHECK(memory.stats().looked_up == looked);
        CHILD_CHECK(!same_state(slots[0], slots[1], books, pool));
        return 0;
      },
      {.watchdog_seconds = 60});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A page is free again only when its last hold is let go, then handed out
// before any page never used.
TEST(PagePool, APageIsHandedOutAgainOnlyOnceNoHoldIsLeft) {
  page_pool_t& pool = shared_pool();
  const std::uint32_t a = pool.take();
  pool.hold(a);
  pool.let_go(a);
  const std::uint32_t b = pool.take();
  EXPECT_NE(a, b);
  pool.let_go(a);
  EXPECT_EQ(pool.take(), a);
  EXPECT_EQ(pool.reached(), 2U);
}

// Threads taking and giving back pages at once never hold one page
// together: each marks the pages it holds as its own and finds them so.
TEST(PagePool, ThreadsTakingAndGivingBackNeverShareAPage) {
  page_pool_t& pool = shared_pool();
  constexpr unsigned threads = 4;
  constexpr int rounds = 20000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> all;
  for (unsigned t = 0; t < threads; ++t) {
    all.emplace_back([&pool, &clashes, t] {
      std::uint32_t held[3] = {};
      for (int r = 0; r < rounds; ++r) {
        for (std::uint32_t& h : held) {
          h = pool.take();
          std::atomic_ref(*pool.data(h)).store(static_cast<unsigned char>(t + 1));
        }
        for (const std::uint32_t h : held) {
          if (std::atomic_ref(*pool.data(h)).load() != t + 1) clashes.fetch_add(1);
          pool.let_go(h);
        }
      }
    });
  }
  for (std::thread& x : all) x.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(pool.reached(), threads * 3);
}

}  // namespace
}  // namespace railroad::explore
