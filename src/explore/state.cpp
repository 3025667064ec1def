#include "explore/state.hpp"

#include <sys/mman.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "concurrency/write_stderr.hpp"

namespace railroad::explore {
namespace {

[[noreturn]] void fail(std::string_view why) noexcept {
  constexpr std::string_view head = "state: ";
  concurrency::write_to_stderr(head.data(), head.size());
  concurrency::write_to_stderr(why.data(), why.size());
  concurrency::write_to_stderr("\n", 1);
  std::abort();
}

[[nodiscard]] std::uint64_t hash_page(std::uintptr_t at, const unsigned char* p,
                                      std::uint64_t h) noexcept {
  // Four lanes, so that the multiplications overlap.
  std::uint64_t l[4] = {h ^ at, h + 1, h + 2, h + 3};
  for (std::size_t i = 0; i < image_page; i += 32) {
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + i + 8 * k, 8);
      l[k] = (l[k] ^ w) * 0x9E3779B97F4A7C15ULL;
      l[k] ^= l[k] >> 31;
    }
  }
  return ((l[0] * 31 + l[1]) * 31 + l[2]) * 31 + l[3];
}

[[nodiscard]] bool all_zero(const unsigned char* p) noexcept {
  for (std::size_t i = 0; i < image_page; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  return true;
}

}  // namespace

void bookkeeping_t::add(const void* begin, std::size_t size) {
  const auto* b = static_cast<const unsigned char*>(begin);
  ranges_.push_back({b, b + size});
  std::sort(ranges_.begin(), ranges_.end(),
            [](const byte_range_t& x, const byte_range_t& y) { return x.begin < y.begin; });
}

void bookkeeping_t::masked(std::uintptr_t at, const unsigned char* page,
                           unsigned char* out) const noexcept {
  std::memcpy(out, page, image_page);
  const std::uintptr_t end = at + image_page;
  for (const byte_range_t& r : ranges_) {
    const auto b = std::max(reinterpret_cast<std::uintptr_t>(r.begin), at);
    const auto e = std::min(reinterpret_cast<std::uintptr_t>(r.end), end);
    if (b < e) std::memset(out + (b - at), 0, e - b);
  }
}

bool bookkeeping_t::covers(std::uintptr_t at) const noexcept {
  return std::ranges::any_of(ranges_, [at](const byte_range_t& r) {
    return reinterpret_cast<std::uintptr_t>(r.begin) <= at &&
           at + image_page <= reinterpret_cast<std::uintptr_t>(r.end);
  });
}

byte_range_t kernel_written_area() noexcept {
  if (__rseq_size == 0) return {};
  const auto* const area =
      static_cast<const unsigned char*>(__builtin_thread_pointer()) + __rseq_offset;
  return {area, area + __rseq_size};
}

bool same_state(const image_t& a, const image_t& b, const bookkeeping_t& books) noexcept {
  if (a.hash != b.hash || a.hashed != b.hashed) return false;
  alignas(16) static unsigned char ma[image_page];
  alignas(16) static unsigned char mb[image_page];
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  for (;;) {
    while (i < a.pages && a.neutral[i] != 0) ++i;
    while (j < b.pages && b.neutral[j] != 0) ++j;
    if (i == a.pages || j == b.pages) return i == a.pages && j == b.pages;
    if (a.address[i] != b.address[j]) return false;
    books.masked(a.address[i], a.data[i], ma);
    books.masked(b.address[j], b.data[j], mb);
    if (std::memcmp(ma, mb, image_page) != 0) return false;
    ++i;
    ++j;
  }
}

std::size_t state_memory_t::scratch_size(const snapshot_t& base) noexcept {
  std::size_t pages = 0;
  for (std::size_t r = 0; r < base.covered_count(); ++r) pages += base.covered(r).size / image_page;
  // Residency, then the baseline's addresses, then its pages (at most all),
  // then two pages of room for masked views.
  const std::size_t head =
      (pages + pages * sizeof(std::uintptr_t) + image_page - 1) / image_page * image_page;
  return head + (pages + 2) * image_page;
}

state_memory_t::state_memory_t(snapshot_t& base, unsigned char* scratch,
                               const bookkeeping_t& books) noexcept
    : base_(base), books_(books), residency_(scratch) {
  std::size_t pages = 0;
  for (std::size_t r = 0; r < base.covered_count(); ++r) pages += base.covered(r).size / image_page;
  baseline_at_ = reinterpret_cast<std::uintptr_t*>(scratch + pages);
  const std::size_t head =
      (pages + pages * sizeof(std::uintptr_t) + image_page - 1) / image_page * image_page;
  baseline_ = scratch + head;
  // The baseline is the memory now, just after the snapshot: its resident pages.
  for (std::size_t r = 0; r < base.covered_count(); ++r) {
    const snapshot_t::covered_t c = base.covered(r);
    if (::mincore(c.begin, c.size, residency_) != 0) fail("mincore failed");
    for (std::size_t p = 0; p < c.size / image_page; ++p) {
      if ((residency_[p] & 1U) == 0) continue;
      const auto at = reinterpret_cast<std::uintptr_t>(c.begin) + p * image_page;
      baseline_at_[baseline_pages_] = at;
      std::memcpy(baseline_ + baseline_pages_ * image_page, c.begin + p * image_page, image_page);
      ++baseline_pages_;
    }
  }
  masked_a_ = baseline_ + baseline_pages_ * image_page;
  masked_b_ = masked_a_ + image_page;
}

void state_memory_t::take(image_t& into, const byte_range_t* dead, std::size_t n_dead) noexcept {
  if (base_.program_break() != 0 &&
      static_cast<std::uintptr_t>(::syscall(SYS_brk, 0)) != base_.program_break()) {
    fail("the heap grew while the program ran: its state is not covered");
  }
  std::uint64_t h = 0xcbf29ce484222325ULL;
  std::uint32_t n = 0;
  std::uint32_t hashed = 0;
  std::size_t b = 0;  // the next baseline page to look at
  // Pages wholly dead read as zero in the image, as a fresh stack's pages do
  // in the baseline: only the rest is looked at.
  byte_range_t sorted_dead[max_dead];
  if (n_dead > max_dead) fail("too many dead ranges");
  std::copy(dead, dead + n_dead, sorted_dead);
  std::sort(sorted_dead, sorted_dead + n_dead,
            [](const byte_range_t& x, const byte_range_t& y) { return x.begin < y.begin; });
  for (std::size_t r = 0; r < base_.covered_count(); ++r) {
    const snapshot_t::covered_t whole = base_.covered(r);
    auto from = reinterpret_cast<std::uintptr_t>(whole.begin);
    const std::uintptr_t region_end = from + whole.size;
    std::size_t next_dead = 0;
    while (from < region_end) {
      std::uintptr_t to = region_end;
      std::uintptr_t skip_to = region_end;
      for (; next_dead < n_dead; ++next_dead) {
        const std::uintptr_t db =
            (reinterpret_cast<std::uintptr_t>(sorted_dead[next_dead].begin) + image_page - 1) &
            ~(image_page - 1);
        const std::uintptr_t de =
            reinterpret_cast<std::uintptr_t>(sorted_dead[next_dead].end) & ~(image_page - 1);
        if (de <= db || de <= from) continue;
        if (db >= region_end) break;
        to = std::max(db, from);
        skip_to = std::min(de, region_end);
        ++next_dead;
        break;
      }
      if (from < to) {
        scan(whole.anonymous, from, to, into, sorted_dead, n_dead, n, hashed, h, b);
      }
      from = skip_to;
    }
  }
  into.pages = n;
  into.hashed = hashed;
  into.hash = h;
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass over the pages
void state_memory_t::scan(bool anonymous, std::uintptr_t from, std::uintptr_t to, image_t& into,
                          const byte_range_t* dead, std::size_t n_dead, std::uint32_t& n,
                          std::uint32_t& hashed, std::uint64_t& h, std::size_t& b) noexcept {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a covered range
  const snapshot_t::covered_t c{reinterpret_cast<unsigned char*>(from), to - from, anonymous};
  {
    if (::mincore(c.begin, c.size, residency_) != 0) fail("a covered mapping is gone");
    for (std::size_t p = 0; p < c.size / image_page; ++p) {
      if ((residency_[p] & 1U) == 0) continue;
      const auto at = reinterpret_cast<std::uintptr_t>(c.begin) + p * image_page;
      if (n == image_max_pages) fail("more pages differ than an image holds");
      unsigned char* const page = into.data[n];
      std::memcpy(page, c.begin + p * image_page, image_page);
      for (std::size_t d = 0; d < n_dead; ++d) {
        const auto db = std::max(reinterpret_cast<std::uintptr_t>(dead[d].begin), at);
        const auto de = std::min(reinterpret_cast<std::uintptr_t>(dead[d].end), at + image_page);
        if (db < de) std::memset(page + (db - at), 0, de - db);
      }
      while (b < baseline_pages_ && baseline_at_[b] < at) ++b;
      const unsigned char* known = nullptr;  // the page's baseline, if known
      if (b < baseline_pages_ && baseline_at_[b] == at) {
        known = baseline_ + b * image_page;
      } else if (c.anonymous) {
        known = masked_b_;  // zero
        std::memset(masked_b_, 0, image_page);
      }
      if (known == masked_b_) {
        if (all_zero(page)) continue;
      } else if (known != nullptr && std::memcmp(page, known, image_page) == 0) {
        continue;
      }
      into.address[n] = at;
      bool neutral = books_.covers(at);
      books_.masked(at, page, masked_a_);
      if (!neutral && known != nullptr) {
        if (known != masked_b_) books_.masked(at, known, masked_b_);
        neutral = std::memcmp(masked_a_, masked_b_, image_page) == 0;
      }
      into.neutral[n] = neutral ? 1 : 0;
      if (!neutral) {
        h = hash_page(at, masked_a_, h);
        ++hashed;
      }
      ++n;
    }
  }
}

void state_memory_t::put_back(const image_t& from) noexcept {
  base_.restore();
  for (std::uint32_t i = 0; i < from.pages; ++i) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the page was covered when taken
    std::memcpy(reinterpret_cast<void*>(from.address[i]), from.data[i], image_page);
  }
}

}  // namespace railroad::explore
