// fault_counter_t: whether the calling thread has taken a page fault since
// some moment, told without a system call where the kernel allows it.
//
// Opened, it asks the kernel for a software event that writes a record for
// each page fault of the thread (perf_event_open, one record per fault, the
// kernel's own faults on the thread's behalf included, into a ring the
// kernel maps read-only into the process: it overwrites, never stops);
// now() reads where the ring's head stands, which moves with every fault.
// Where the kernel refuses the event, or before open(), now() asks
// getrusage: a system call each time.
//
// What the event does not see: a page the kernel brings in by walking the
// page tables itself rather than by a fault of the thread (get_user_pages:
// direct I/O, another process writing this one's memory, a futex fixing up
// its word); getrusage counts those too. A program run from a snapshot
// reaches its memory by its own loads and stores and by system calls that
// copy to and from it.
//
// Contract: opened by the thread it counts and read by that thread only;
// after a fork the child opens its own (the ring is not mapped in a child,
// and the parent's event counts the parent).
#pragma once

#include <cstdint>
#include <optional>

namespace railroad::explore {

// The page faults the calling thread has taken so far (minor and major, by
// getrusage); nullopt if it cannot tell. A page of private memory comes in
// only by one.
[[nodiscard]] std::optional<std::uint64_t> page_faults_of_this_thread() noexcept;

class fault_counter_t {
 public:
  fault_counter_t() = default;
  ~fault_counter_t();
  fault_counter_t(const fault_counter_t&) = delete;
  fault_counter_t& operator=(const fault_counter_t&) = delete;

  // Opens the event for the calling thread; false (getrusage from then on)
  // if the kernel refuses it or the environment variable
  // RAILROAD_NO_FAULT_EVENT is set.
  bool open() noexcept;
  [[nodiscard]] bool evented() const noexcept { return head_ != nullptr; }

  // A number that changes whenever the thread takes a page fault, and only
  // then with the event (getrusage's count moves only by faults too);
  // comparable only with this counter's own. nullopt if it cannot tell.
  [[nodiscard]] std::optional<std::uint64_t> now() const noexcept {
    if (head_ != nullptr) return std::uint64_t{__atomic_load_n(head_, __ATOMIC_ACQUIRE)};
    return page_faults_of_this_thread();
  }

 private:
  void close() noexcept;

  int fd_ = -1;
  void* ring_ = nullptr;
  // In ring_'s first page, of the kernel's type for it.
  const unsigned long long* head_ = nullptr;  // NOLINT(google-runtime-int)
};

}  // namespace railroad::explore
