#include "explore/fault_counter.hpp"

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace railroad::explore {
namespace {

// The ring's pages after its first (the kernel's header): one is plenty,
// since it is read only where its head stands.
constexpr std::size_t ring_pages = 1;

[[nodiscard]] std::size_t ring_bytes() noexcept {
  return (1 + ring_pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::optional<std::uint64_t> page_faults_of_this_thread() noexcept {
  rusage use{};
  if (::getrusage(RUSAGE_THREAD, &use) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(use.ru_minflt) + static_cast<std::uint64_t>(use.ru_majflt);
}

fault_counter_t::~fault_counter_t() { close(); }

bool fault_counter_t::open() noexcept {
  if (evented()) return true;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the thread is counted
  if (std::getenv("RAILROAD_NO_FAULT_EVENT") != nullptr) return false;
  perf_event_attr a{};
  a.size = sizeof a;
  a.type = PERF_TYPE_SOFTWARE;
  a.config = PERF_COUNT_SW_PAGE_FAULTS;
  // A record for every fault, with nothing in it but its header: the head
  // moves by its size each time. Never throttled: a software event that
  // overflows once per event is not.
  a.sample_period = 1;
  a.sample_type = 0;
  a.exclude_hv = 1;
  const long fd = ::syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) return false;
  fd_ = static_cast<int>(fd);
  // Read-only: the kernel overwrites the ring rather than wait for a reader.
  void* const ring = ::mmap(nullptr, ring_bytes(), PROT_READ, MAP_SHARED, fd_, 0);
  if (ring == MAP_FAILED) {
    close();
    return false;
  }
  ring_ = ring;
  head_ = &static_cast<const perf_event_mmap_page*>(ring_)->data_head;
  return true;
}

void fault_counter_t::close() noexcept {
  if (ring_ != nullptr) ::munmap(ring_, ring_bytes());
  if (fd_ >= 0) ::close(fd_);
  ring_ = nullptr;
  head_ = nullptr;
  fd_ = -1;
}

}  // namespace railroad::explore
