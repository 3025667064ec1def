#include "explore/write_tracker.hpp"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace railroad::explore {
namespace {

// What older kernel headers do not declare yet (Linux 6.7 has them all).
#ifndef UFFD_USER_MODE_ONLY
constexpr int uffd_user_mode_only = 1;
#else
constexpr int uffd_user_mode_only = UFFD_USER_MODE_ONLY;
#endif
constexpr std::uint64_t feature_wp_unpopulated = std::uint64_t{1} << 13;
constexpr std::uint64_t feature_wp_async = std::uint64_t{1} << 15;

// The scan of /proc/self/pagemap.
struct scan_arg_t {
  std::uint64_t size;
  std::uint64_t flags;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t walk_end;
  std::uint64_t vec;
  std::uint64_t vec_len;
  std::uint64_t max_pages;
  std::uint64_t category_inverted;
  std::uint64_t category_mask;
  std::uint64_t category_anyof_mask;
  std::uint64_t return_mask;
};
constexpr unsigned long pagemap_scan = _IOWR('f', 16, scan_arg_t);  // NOLINT(google-runtime-int)
constexpr std::uint64_t scan_wp_matching = 1;                       // protect what it finds
constexpr std::uint64_t page_is_watched = 1;  // in a mapping watched, asynchronously
constexpr std::uint64_t page_is_written = 2;

[[nodiscard]] int uffd_ioctl(int fd, unsigned long request, void* arg) noexcept {  // NOLINT
  for (;;) {
    const int r = ::ioctl(fd, request, arg);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

write_tracker_t::~write_tracker_t() { end(); }

bool write_tracker_t::begin() noexcept {
  if (available()) return true;
  // Read before any thread runs (the explorer's workers have one each).
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (std::getenv("RAILROAD_NO_WRITE_TRACKING") != nullptr) return false;
  const auto fd =
      static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | uffd_user_mode_only));
  if (fd < 0) return false;
  uffdio_api api{};
  api.api = UFFD_API;
  api.features = feature_wp_async | feature_wp_unpopulated;
  if (uffd_ioctl(fd, UFFDIO_API, &api) != 0) {
    ::close(fd);
    return false;
  }
  pagemap_ = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap_ < 0) {
    ::close(fd);
    return false;
  }
  uffd_ = fd;
  return true;
}

bool write_tracker_t::watch(const void* begin, std::size_t size) noexcept {
  if (!available()) return false;
  if (size == 0) return true;
  const auto at = reinterpret_cast<std::uintptr_t>(begin);
  uffdio_register r{};
  r.range = {at, size};
  r.mode = UFFDIO_REGISTER_MODE_WP;
  uffdio_writeprotect wp{};
  wp.range = {at, size};
  wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
  if (uffd_ioctl(uffd_, UFFDIO_REGISTER, &r) != 0 ||
      uffd_ioctl(uffd_, UFFDIO_WRITEPROTECT, &wp) != 0) {
    end();
    return false;
  }
  return true;
}

void write_tracker_t::end() noexcept {
  // Closed, the descriptor takes every watch with it.
  if (uffd_ >= 0) ::close(uffd_);
  if (pagemap_ >= 0) ::close(pagemap_);
  uffd_ = -1;
  pagemap_ = -1;
}

bool write_tracker_t::look_some(std::uintptr_t& from, std::uintptr_t to, bool protect,
                                std::size_t& n) noexcept {
  n = 0;
  if (!available()) return false;
  // Mappings not watched in the span are passed over (no check that all
  // are: the span runs from the lowest watched page to the highest): by the
  // protection itself, or else by asking for watched pages only (in a
  // mapping not watched every page would count as written).
  scan_arg_t a{};
  a.size = sizeof a;
  a.flags = protect ? scan_wp_matching : 0;
  a.start = from;
  a.end = to;
  a.vec = reinterpret_cast<std::uintptr_t>(found_);
  a.vec_len = room;
  a.category_mask = protect ? page_is_written : page_is_written | page_is_watched;
  a.return_mask = page_is_written;
  const int got = uffd_ioctl(pagemap_, pagemap_scan, &a);
  if (got < 0) {
    end();
    return false;
  }
  n = static_cast<std::size_t>(got);
  from = a.walk_end;
  return true;
}

}  // namespace railroad::explore
