// The state of a process at rest, as memory: the pages of a snapshot's
// covered ranges that differ from what they held when the snapshot was
// taken, kept in fixed slots of memory shared between processes (their
// pages in a pool, each held by every image that has it), so that one
// process can take and put back states and another compare them.
//
// A state is everything in the covered memory less what decides nothing:
// - dead stack bytes (below where each stopped fiber stands) are cleared in
//   the copy, so frames of calls long returned do not tell states apart;
// - ranges the caller names as bookkeeping (counters, records of the last
//   step, the stack of the scheduler itself, which keeps nothing a later
//   step reads) are kept in the copy, for a faithful resumption, but left
//   out of the hash and the comparison.
// Two images are the same state when their pages outside the bookkeeping
// agree, a page missing from one counting as its baseline.
//
// Contract: the taking process has one thread; the heap does not grow past
// the snapshot's program break and no covered mapping goes away (both abort
// with a message).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "explore/snapshot.hpp"

namespace railroad::explore {

inline constexpr std::size_t image_page = 4096;
inline constexpr std::size_t image_max_pages = 512;

// The pages of images, in memory shared by every process that takes, puts
// back or compares them (mapped at one address in all, before they fork).
// A page once written is never changed: images that hold the same page
// hold it once, each counted, and it is free again when the last lets it
// go. Any process may take, hold and let go of pages at any time (lock-free).
class page_pool_t {
 public:
  // Bytes of shared memory, zeroed, for a pool of `pages` pages.
  [[nodiscard]] static std::size_t bytes_for(std::uint32_t pages) noexcept;
  // Lays a pool of `pages` pages out in `memory` (bytes_for(pages) bytes,
  // zeroed, page-aligned).
  [[nodiscard]] static page_pool_t* lay_out(void* memory, std::uint32_t pages) noexcept;
  page_pool_t(const page_pool_t&) = delete;
  page_pool_t& operator=(const page_pool_t&) = delete;

  // A page nobody holds, held once by the caller; aborts if none is left.
  [[nodiscard]] std::uint32_t take() noexcept;
  // One more hold of a page the caller already holds (or an image it reads does).
  void hold(std::uint32_t page) noexcept;
  // One hold less; the page is free when none is left.
  void let_go(std::uint32_t page) noexcept;
  [[nodiscard]] unsigned char* data(std::uint32_t page) const noexcept {
    return pages_ + std::size_t{page} * image_page;
  }
  // Pages ever handed out (the most held at once, at least).
  [[nodiscard]] std::uint32_t reached() const noexcept {
    return fresh_.load(std::memory_order_relaxed);
  }

 private:
  page_pool_t() = default;
  // The pool's own part, before its pages: in whole pages.
  [[nodiscard]] static std::size_t head_bytes(std::uint32_t pages) noexcept;
  // The free pages, a stack: the first's number plus one (0: none) in the
  // low half, a count of changes in the high half, so that a page taken
  // and given back between a reader's two looks fails its exchange.
  std::atomic<std::uint64_t> free_{0};
  std::atomic<std::uint32_t> fresh_{0};  // pages from here on were never handed out
  std::uint32_t capacity_ = 0;
  std::uint32_t* holds_ = nullptr;  // each page's holds, changed atomically
  std::uint32_t* next_ = nullptr;   // below each free page on the stack, plus one
  unsigned char* pages_ = nullptr;
};

// A page of an image: where it lies, and what it holds.
struct image_page_t {
  std::uintptr_t address = 0;
  std::uint64_t hash = 0;    // of what it holds outside the bookkeeping; 0 if neutral
  std::uint32_t page = 0;    // in the pool
  std::uint8_t neutral = 0;  // differs from the baseline only in bookkeeping
  // Its first `zeros` bytes are zero (dead when taken: a stopped fiber's
  // stack page holds a few hundred live bytes at its top); what is compared
  // and copied of it starts there.
  std::uint16_t zeros = 0;
};

// One slot: a header and up to image_max_pages pages, each held in the pool.
// A slot of zeros is an image of no pages.
struct image_t {
  std::uint64_t hash = 0;
  std::uint32_t pages = 0;
  std::uint32_t hashed = 0;  // pages that differ from the baseline outside the bookkeeping
  void* resume = nullptr;    // where the stopped scheduler resumes (the taker's business)
  image_page_t page[image_max_pages];  // in increasing order of address
};

struct byte_range_t {
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
};

// The ranges that are bookkeeping, sorted and fixed for a whole exploration;
// they must be the same in the taker and the comparer.
class bookkeeping_t {
 public:
  void add(const void* begin, std::size_t size);
  // Copies `page` (at address `at`) to `out` with the bookkeeping zeroed.
  void masked(std::uintptr_t at, const unsigned char* page, unsigned char* out) const noexcept;
  // Whether the whole page at `at` is bookkeeping.
  [[nodiscard]] bool covers(std::uintptr_t at) const noexcept;
  // Whether any byte of the page at `at` is.
  [[nodiscard]] bool overlaps(std::uintptr_t at) const noexcept;
  // Whether pages `a` and `b` (both at address `at`) agree outside the
  // bookkeeping; as masked() then memcmp, with no copy.
  [[nodiscard]] bool same_outside(std::uintptr_t at, const unsigned char* a,
                                  const unsigned char* b) const noexcept;

 private:
  std::vector<byte_range_t> ranges_;
};

// The calling thread's memory that the kernel writes on its own, between any
// two instructions: glibc's restartable-sequences area, whose cpu fields the
// kernel updates whenever the thread moves to another processor. It decides
// nothing of a run, yet two runs that agree in every other byte can differ
// in it; give it to a bookkeeping_t. Empty when no such area is registered.
[[nodiscard]] byte_range_t kernel_written_area() noexcept;

// Whether `a` and `b` are the same state: their pages outside the
// bookkeeping compared (a page both hold is the same; pages whose hashes
// differ are not; else compared in place).
[[nodiscard]] bool same_state(const image_t& a, const image_t& b, const bookkeeping_t& books,
                              const page_pool_t& pool) noexcept;

// Takes and puts back images, in the process the snapshot was taken in. It
// keeps the baseline (the covered pages resident when the snapshot was
// taken) in `scratch`, memory the snapshot leaves out, of scratch_size(base)
// bytes at least; and the image last taken or put back, whose pages a take
// holds again instead of copying them wherever the memory is the same (the
// most of a step's: it writes a few pages of those it runs from).
//
// Where the snapshot tracks writes (snapshot_t::track_writes), a take
// compares only the pages written since the snapshot, and a put-back tells
// it the pages it writes; no residency is looked up, and an image holds the
// same pages as without. Else a take looks up which covered pages are
// resident only when it must: when the thread has taken a page fault since
// the last take ended (a page comes in only by one), or a restore of the
// snapshot has dropped pages since;
// else the pages found resident then still are, and only those of the long
// wholly dead spans that look-up left out and that are live now are looked
// up. For that, take() and put_back() run on the stack of the thread that
// took the snapshot (left out), the state_memory_t lives there too, images
// and the pool lie outside the covered memory (shared memory), and covered
// pages stop being resident only when a restore drops them (the program
// gives none back to the kernel itself; an anonymous page the kernel brings
// in on its own, into a huge page, reads as zero, its baseline).
class state_memory_t {
 public:
  struct stats_t {
    std::size_t takes = 0;
    std::size_t looked_up = 0;  // takes that looked residency up whole
  };

  [[nodiscard]] static std::size_t scratch_size(const snapshot_t& base) noexcept;
  state_memory_t(snapshot_t& base, unsigned char* scratch, const bookkeeping_t& books,
                 page_pool_t& pool) noexcept;
  ~state_memory_t();
  state_memory_t(const state_memory_t&) = delete;
  state_memory_t& operator=(const state_memory_t&) = delete;

  // Makes `into` an image of the covered memory, with the `dead` ranges
  // (each [begin, end), any order) cleared (in the memory too, but where a
  // range ends inside a page: the dead bytes that begin it are taken as
  // zero, never read; a put-back clears them); lets go of the pages `into`
  // held; aborts if the image would not fit, the pool is full, the heap
  // grew or a covered mapping is gone. The image holds the resident pages
  // that differ from their baseline once dead bytes are cleared (a page not
  // resident, or wholly dead, counts as its baseline), each compared where
  // it lies and copied only if it is new; only a page that holds
  // bookkeeping is masked to be hashed.
  void take(image_t& into, const byte_range_t* dead, std::size_t n_dead) noexcept;
  // Puts the memory back as `from` holds it.
  void put_back(const image_t& from) noexcept;

  [[nodiscard]] const stats_t& stats() const noexcept { return stats_; }

  static constexpr std::size_t max_dead = 32;

 private:
  using span_t = snapshot_t::span_t;
  // Spans whose residency the last look-up left out, at most.
  static constexpr std::size_t max_unknown = 2 * max_dead;
  // Brings residency_ up to date without a look-up of all: looks up the
  // pages of unknown_ outside `dead` (sorted, apart), and keeps unknown
  // only what lies in both.
  void learn(const span_t* dead, std::size_t n_dead) noexcept;
  // Looks up the residency of the covered pages of `s` into residency_.
  void look_up(span_t s) noexcept;
  // A page whose first `zeros` bytes are dead (taken as zero).
  struct lead_t {
    std::uintptr_t page = 0;
    std::uint16_t zeros = 0;
  };
  // Where take() is: the pages wholly dead (merged, sorted), the last
  // image's next page, and what it has found so far.
  struct cursor_t {
    const span_t* whole_dead = nullptr;
    std::size_t n_whole = 0;
    std::size_t next_whole = 0;
    const lead_t* lead = nullptr;  // pages whose first bytes are dead, by address
    std::size_t n_lead = 0;
    std::size_t next_lead = 0;
    std::size_t b = 0;    // the next baseline page to look at
    std::uint32_t j = 0;  // the next page of the last image (now_) to look at
    std::uint32_t n = 0;
    std::uint32_t hashed = 0;
  };
  // Adds the resident page at `at` to the image if it differs from its
  // baseline, held again from the last image if the same as its page
  // there; pages come in increasing order.
  void look_at(std::uintptr_t at, bool anonymous, image_t& into, cursor_t& k) noexcept;
  // Adds a page the pool has not: `live` (at `at`, its first `zeros` bytes
  // dead) copied into a page of its own, `known` its baseline (or null).
  void add_copy(std::uintptr_t at, const unsigned char* live, std::uint16_t zeros,
                const unsigned char* known, image_t& into, cursor_t& k) noexcept;
  // Adds `page`, a page of the pool, held once more.
  void hold_again(const image_page_t& page, image_t& into, cursor_t& k) noexcept;
  // The pages of the image found among those the snapshot says may differ
  // (tracking writes), or among those resident.
  void take_written(const std::uint64_t* differ, image_t& into, cursor_t& at) noexcept;
  void take_resident(image_t& into, cursor_t& at) noexcept;
  // Clears the dead bytes of the pages partly dead, in place, where they
  // hold anything; but those that begin a page (its lead_t), never read.
  void clear_dead_in_place(const byte_range_t* dead, std::size_t n_dead) noexcept;
  // `image` was just taken or put back: now_ holds its pages (and lets go
  // of the last's).
  void now_is(const image_t& image) noexcept;

  snapshot_t& base_;
  const bookkeeping_t& books_;
  page_pool_t& pool_;
  unsigned char* residency_;     // a byte per covered page, for mincore
  std::uintptr_t* baseline_at_;  // sorted addresses of the baseline's pages
  unsigned char* baseline_;      // their contents
  std::size_t baseline_pages_ = 0;
  unsigned char* masked_;  // a page of room for a masked view
  unsigned char* zero_;    // a page of zeros: the baseline of an anonymous page not resident
  // residency_ holds what is resident now, but in unknown_, if the thread
  // has taken faults_ page faults and the snapshot made drops_ drops.
  std::optional<std::uint64_t> faults_;  // nullopt: never known
  std::size_t drops_ = 0;
  span_t unknown_[max_unknown] = {};
  std::size_t n_unknown_ = 0;
  // Whether the pages written tell an image (the snapshot tracking writes):
  // not if a covered page of a file has no baseline.
  bool writes_tell_ = true;
  // The image last taken or put back, its pages held: where the memory is
  // as one of them, that page is held again (compared first, whatever ran
  // since).
  image_page_t now_[image_max_pages] = {};
  std::uint32_t now_pages_ = 0;
  // Pages copied lately, by their hash (one each, held): a new page equal to
  // one of them is held again instead of copied. In scratch.
  struct copied_t {
    std::uint64_t hash = 0;
    std::uint32_t page = 0;
    std::uint16_t held = 0;
    std::uint16_t zeros = 0;  // as image_page_t::zeros
  };
  static constexpr std::size_t copied_size = 16384;
  copied_t* copied_ = nullptr;
  stats_t stats_;
};

}  // namespace railroad::explore
