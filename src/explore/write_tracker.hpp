// write_tracker_t: which pages of some ranges of this process's memory were
// written since the last look, told by the kernel (userfaultfd write
// protection, asynchronous, and a scan of the page tables that protects the
// pages it finds again), at a cost in proportion to the pages written.
//
// A write to a watched page, by the process or by the kernel on its behalf
// (a system call's result, restartable sequences), unprotects it without a
// stop, by a page fault of the writing thread (counted as any other);
// look() lists the pages so unprotected, and may protect them again. A
// page counts as written when it is not protected: one that came in anew
// (a read of a page never touched, a page dropped and touched again) may be
// listed though it holds what it held; a page never counts as unwritten
// after a write.
//
// Contract: only this process's memory, watched from the process that
// writes it (the watch is not inherited by a child: fork, then watch);
// a mapping made later is not watched, even where a watched one lay.
// Unavailable (available() false, and every call a no-op) where the kernel
// has no such tracking, forbids it, or the environment variable
// RAILROAD_NO_WRITE_TRACKING is set (to compare with the way without it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace railroad::explore {

class write_tracker_t {
 public:
  write_tracker_t() = default;
  ~write_tracker_t();
  write_tracker_t(const write_tracker_t&) = delete;
  write_tracker_t& operator=(const write_tracker_t&) = delete;

  // Opens the tracking; false if unavailable.
  bool begin() noexcept;
  // Watches the pages of [begin, begin + size) (page-aligned, within one
  // mapping or several, all private or anonymous) and counts them unwritten
  // from now on; false, and tracking over, if the kernel refuses.
  bool watch(const void* begin, std::size_t size) noexcept;
  // Ends the tracking: the pages are unprotected and available() false.
  void end() noexcept;
  [[nodiscard]] bool available() const noexcept { return uffd_ >= 0; }

  // Calls each(first, last) for each run of watched pages [first, last) in
  // [from, to) written since their watch began or the last look that
  // protected them, lowest first; if `protect`, counts them unwritten again
  // (a write to each takes a page fault again, which a look that leaves them
  // be spares). False, and tracking over, if the kernel fails it: what was
  // written is then unknown.
  template <class Each>
  bool look(std::uintptr_t from, std::uintptr_t to, bool protect, const Each& each) noexcept {
    while (from < to) {
      std::size_t n = 0;
      const std::uintptr_t was = from;
      if (!look_some(from, to, protect, n)) return false;
      for (std::size_t i = 0; i < n; ++i) each(found_[i].begin, found_[i].end);
      if (from <= was && n == 0) break;
    }
    return true;
  }

 private:
  struct run_t {  // as the kernel writes it
    std::uint64_t begin;
    std::uint64_t end;
    std::uint64_t categories;
  };
  static constexpr std::size_t room = 128;
  // Scans from `from` until `to` or the runs fill found_: n of them; moves
  // `from` to where it stopped.
  bool look_some(std::uintptr_t& from, std::uintptr_t to, bool protect, std::size_t& n) noexcept;

  int uffd_ = -1;
  int pagemap_ = -1;
  run_t found_[room] = {};
};

}  // namespace railroad::explore
