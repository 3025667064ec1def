// snapshot_t: a copy of this process's private writable memory, taken once
// and put back before each run, so that one process runs a program from the
// same state again and again without making a process per run.
//
// What it copies: every mapping of /proc/self/maps that is private, readable
// and writable (the data and bss of the program and its libraries, the heap,
// anonymous mappings such as thread or fiber stacks), less
// - the mapping that holds the stack of the calling thread: the caller's
//   frames, and every variable of its loop, survive restore();
// - the snapshot's own memory, and ranges the caller names;
// - shared mappings: what the process shares with others is no state of a
//   run (a coordinator's jobs, results) and is left alone.
// Of those mappings it copies only the pages resident when it is taken
// (mincore): a page that was never touched reads as zero, or as its file, and
// restore() makes it so again if a run touched it: zeroed in place in an
// anonymous mapping (the page stays resident for the next run), dropped
// (madvise MADV_DONTNEED) in a mapping of a file. An anonymous region with
// only a few pages absent is copied whole instead, its absent pages as the
// zeros they read as: copying them back costs less than looking them up.
// What a restore must look up it looks up with one mincore for regions a
// few mapped pages apart (one per region if what lay between went away);
// regions copied whole need none. And only when the calling thread has taken
// a page fault since the last restore (getrusage): without one, no page has
// come in since that look-up, and the pages it found present are reset again
// (the pages a run touches are mostly those the run before touched).
// The program break comes back too: heap grown after the snapshot is given
// back to the kernel, so the allocator finds the memory it expects.
//
// Tracking writes (track_writes(), where the kernel can tell which pages were
// written: write_tracker_t), a restore puts back only the pages that may
// differ from the snapshot: the pages written since tracking began (a page
// once written stays so, and takes no page fault again), and needs no
// residency: a page is copied back if it was resident when taken, else
// zeroed or dropped as above. The kernel is asked which pages were written
// only when this thread has taken a page fault since it was last asked (a
// first write to a page takes one), or that fault is accounted for
// (faults_are_known()); the faults are counted without a system call where
// the kernel allows (fault_counter_t). The first restore after tracking
// begins puts every page back, as without it.
//
// Contract, checked where it can be:
// - Only the calling thread runs while the snapshot is taken or restored, and
//   the process has no other thread (fork copies none, and their stacks
//   would come back under them).
// - The snapshot_t lives on the calling thread's stack; state that must
//   outlive a restore lives there too, in shared memory, or in a range left
//   out. Whatever lives in the heap or in statics is the snapshot's.
// - restore() is called from that same thread (its stack is left out as a
//   whole, so any depth will do).
// - No mapping that the snapshot copied is unmapped (restore() aborts with a
//   message if one is, or faults on it). Mappings made after the snapshot stay mapped; a
//   program that maps memory run by run (a large allocation) leaks it.
// - Kernel state is no memory: file descriptors, offsets, signal actions,
//   timers are not restored.
//
// Under AddressSanitizer or ThreadSanitizer the shadow memory would have to
// come back too and is far too large: there supported() is false and the
// constructor throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "explore/fault_counter.hpp"
#include "explore/write_tracker.hpp"

namespace railroad::explore {

class snapshot_t {
 public:
  // A range of memory to leave out, widened to whole pages.
  struct range_t {
    const void* begin = nullptr;
    std::size_t size = 0;
  };

  // What one snapshot holds and what its last restore did.
  struct stats_t {
    std::size_t regions = 0;        // ranges of memory it covers
    std::size_t mapped_bytes = 0;   // their size
    std::size_t copied_bytes = 0;   // of it, copied by every restore (resident when taken,
                                    // and the absent pages of regions copied whole)
    std::size_t reset_bytes = 0;    // last restore: pages zeroed or dropped (touched since)
    std::size_t dropped_bytes = 0;  // last restore: of those, dropped (no longer resident)
    std::size_t drops = 0;          // restores that dropped pages
    std::size_t restores = 0;
    std::size_t looked_up = 0;      // restores that looked residency up (a fault since the last)
    std::size_t tracked = 0;        // restores that put back only the pages written (tracking)
    std::size_t asked = 0;          // times the kernel was asked which pages were written
    std::size_t written_bytes = 0;  // last restore: pages put back as written since (tracking)
  };

  [[nodiscard]] static constexpr bool supported() noexcept {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
  }

  // Takes the snapshot. Throws std::runtime_error if it cannot (no memory,
  // /proc/self/maps unreadable, not supported); aborts if the object is not
  // on the calling thread's stack.
  explicit snapshot_t(std::initializer_list<range_t> left_out = {});
  ~snapshot_t();
  snapshot_t(const snapshot_t&) = delete;
  snapshot_t& operator=(const snapshot_t&) = delete;

  // Puts every covered page back as it was when the snapshot was taken.
  // Allocates nothing; aborts with a message if a covered mapping is gone.
  // `overwritten` (sorted, page addresses) are pages the caller writes
  // whole right after: a restore that tracks writes leaves them be.
  void restore(const std::uintptr_t* overwritten = nullptr, std::size_t n = 0) noexcept;

  [[nodiscard]] const stats_t& stats() const noexcept { return stats_; }

  // Tracks writes to the covered memory from now on, in this process (after
  // a fork, in the child), if the kernel can; else, or once the kernel fails
  // it, restores go on as without. tracks_writes() tells which. The ranges
  // `kernel_written` the kernel writes on its own at any moment (the
  // thread's restartable-sequences area): they count as written always.
  void track_writes(std::initializer_list<range_t> kernel_written = {}) noexcept;
  [[nodiscard]] bool tracks_writes() const noexcept { return tracker_.available() && synced_; }
  // Tracking writes: the pages that may differ from the snapshot, a bit per
  // covered page (bit i % 64 of word i / 64, pages numbered as residency()
  // numbers them), up to date; nullptr when not tracking.
  [[nodiscard]] const std::uint64_t* may_differ() noexcept;
  // Tracking writes: the caller wrote the covered page at `at`.
  void wrote(std::uintptr_t at) noexcept;
  // Tracking writes: the page faults this thread took since the kernel was
  // last asked were on memory not covered, or on pages given to wrote() (or
  // to kernel_written): no page is written that the snapshot does not know.
  void faults_are_known() noexcept;

  // The ranges it covers, lowest first, and whether each is backed by no
  // file (a page not resident when taken read as zero).
  struct covered_t {
    unsigned char* begin = nullptr;
    std::size_t size = 0;
    bool anonymous = false;
  };
  [[nodiscard]] std::size_t covered_count() const noexcept { return region_count_; }
  [[nodiscard]] covered_t covered(std::size_t i) const noexcept;
  // Pages of every covered range together.
  [[nodiscard]] std::size_t covered_pages() const noexcept { return pages_count_; }
  // Spans of addresses, page-aligned.
  struct span_t {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
  };
  // Which covered pages are resident now: a byte per page of each covered
  // range, one range after the other (covered(0)'s first), bit 0 set if
  // resident, into `out` (covered_pages() bytes). Ranges a few mapped pages
  // apart are looked up in one system call. The pages of `skip` (sorted,
  // apart) the caller has no use for: they may read as not resident, and a
  // long one is not looked up. Aborts if a covered mapping is gone.
  void residency(unsigned char* out, const span_t* skip = nullptr,
                 std::size_t n_skip = 0) const noexcept;
  // The program break as taken; 0 if the process has no heap.
  [[nodiscard]] std::uintptr_t program_break() const noexcept { return break_; }
  // Where the program break is now, as the C library keeps it (no system
  // call: twice a run otherwise). The program moves it only through the C
  // library (its allocator, sbrk).
  [[nodiscard]] static std::uintptr_t program_break_now() noexcept;

 private:
  struct region_t;
  void list_regions(std::initializer_list<range_t> left_out);
  void copy_resident_pages();
  [[nodiscard]] std::size_t group_end(std::size_t r) const noexcept;
  void look_up_group(std::size_t r, std::size_t e, const span_t* skip,
                     std::size_t n_skip) const noexcept;
  std::size_t restore_region(const region_t& g, const unsigned char* now,
                             const unsigned char*& from) noexcept;
  void reset_pages(const region_t& g, unsigned char* at, std::size_t bytes) noexcept;
  void release() noexcept;
  // Tracking writes: brings hot_ up to date (asks the kernel if a page
  // fault was taken since it last did); false if tracking is over.
  bool look_at_writes() noexcept;
  // Marks in hot_ the covered pages of [from, to).
  void mark(std::uintptr_t from, std::uintptr_t to) noexcept;
  // Puts back the pages of hot_ (tracking writes); false if it could not
  // (tracking over) and a whole restore must.
  bool restore_written(const std::uintptr_t* overwritten, std::size_t n) noexcept;
  // Tracking writes, the program break set back from `was`: heap given
  // back and grown again watched and marked; false if tracking is over.
  bool watch_regrown_heap(std::uintptr_t was) noexcept;
  // After a whole restore: every page protected again, none written.
  void begin_written() noexcept;
  // Sets the program break back to the snapshot's; returns where it was
  // (0 if the process has no heap).
  [[nodiscard]] std::uintptr_t set_break_back() const noexcept;

  // Memory of the snapshot's own, mapped by it and left out of it.
  void* table_ = nullptr;  // the text of /proc/self/maps, then the regions
  std::size_t table_size_ = 0;
  void* data_ = nullptr;  // residency, scratch, then the copied pages
  std::size_t data_size_ = 0;
  region_t* regions_ = nullptr;
  std::size_t region_count_ = 0;
  unsigned char* resident_ = nullptr;  // a byte per page of every region, as taken
  unsigned char* known_ = nullptr;     // a byte per page: residency at the last look-up
  unsigned char* scratch_ = nullptr;   // residency now, for the largest group of regions
  // This thread's page faults as the last restore counted them; nullopt
  // before the first restore, or when they could not be counted.
  std::optional<std::uint64_t> faults_;
  std::size_t pages_count_ = 0;  // pages of every region
  unsigned char* pages_ = nullptr;
  std::size_t pages_size_ = 0;
  std::uintptr_t break_ = 0;  // the program break as taken; 0: none
  // Tracking writes: where each copied page lies in pages_, by page; the
  // pages written (a bit each); whether a whole restore has made the memory
  // the snapshot's since tracking began; the ranges the kernel writes; this
  // thread's page faults when the kernel was last asked, as counted by
  // faults_seen_ (opened with the tracking: in the process that tracks).
  std::uint32_t* copy_at_ = nullptr;
  std::uint64_t* hot_ = nullptr;
  std::size_t hot_words_ = 0;
  write_tracker_t tracker_;
  bool synced_ = false;
  static constexpr std::size_t max_kernel_written = 4;
  span_t kernel_written_[max_kernel_written] = {};
  std::size_t n_kernel_written_ = 0;
  std::optional<std::uint64_t> asked_;
  fault_counter_t faults_seen_;
  stats_t stats_;
};

}  // namespace railroad::explore
