#include "explore/state.hpp"

#include <sys/mman.h>
#include <sys/rseq.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "concurrency/write_stderr.hpp"

namespace railroad::explore {
namespace {

// Pages of the pool the kernel gives at once, at the first of them taken.
constexpr std::uint32_t populated_at_once = 64;

[[noreturn]] void fail(std::string_view why) noexcept {
  constexpr std::string_view head = "state: ";
  concurrency::write_to_stderr(head.data(), head.size());
  concurrency::write_to_stderr(why.data(), why.size());
  concurrency::write_to_stderr("\n", 1);
  std::abort();
}

// Keys of the page hash, one per 32-bit word of a page (splitmix64).
[[nodiscard]] constexpr std::array<std::uint32_t, image_page / 4> make_page_keys() noexcept {
  std::array<std::uint32_t, image_page / 4> keys{};
  std::uint64_t x = 0x243F6A8885A308D3ULL;
  for (std::uint32_t& k : keys) {
    x += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    k = static_cast<std::uint32_t>(z ^ (z >> 31));
  }
  return keys;
}
alignas(64) constexpr std::array<std::uint32_t, image_page / 4> page_keys = make_page_keys();

// The products of the pairs of the `n` 32-bit words at `p` (n even), each
// word plus its key of `keys`: what two equal pages agree in, and two that
// differ seldom.
[[nodiscard]] std::uint64_t keyed_products(const unsigned char* p, const std::uint32_t* keys,
                                           std::size_t n) noexcept {
  std::uint64_t sum = 0;
  std::size_t w = 0;
#if defined(__SSE2__)
  __m128i acc0 = _mm_setzero_si128();
  __m128i acc1 = _mm_setzero_si128();
  for (; w + 8 <= n; w += 8) {
    const __m128i x0 = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * w)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + w)));
    const __m128i x1 =
        _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * w + 16)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + w + 4)));
    acc0 = _mm_add_epi64(acc0, _mm_mul_epu32(x0, _mm_srli_epi64(x0, 32)));
    acc1 = _mm_add_epi64(acc1, _mm_mul_epu32(x1, _mm_srli_epi64(x1, 32)));
  }
  const __m128i acc = _mm_add_epi64(acc0, acc1);
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  sum = lanes[0] + lanes[1];
#endif
  for (; w + 2 <= n; w += 2) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, p + 4 * w, 4);
    std::memcpy(&b, p + 4 * w + 4, 4);
    sum += std::uint64_t{a + keys[w]} * std::uint64_t{b + keys[w + 1]};
  }
  return sum;
}

// The hash of page `p` (at address `at`) with its first `zeros` bytes taken
// as zero, whatever they hold. It starts at the first 64 bytes that are not
// all zero, with their place: a stopped fiber's page is hashed from where
// its stack is live, and a page hashes alike whatever `zeros` said of it.
[[nodiscard]] std::uint64_t hash_page(std::uintptr_t at, const unsigned char* p, std::size_t zeros,
                                      std::uint64_t h) noexcept {
  constexpr std::size_t block = 64;
  alignas(16) unsigned char first[block];  // the first block not all zero, as it reads
  const auto load = [p, zeros, &first](std::size_t i) {
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < block; k += 8) {
      std::uint64_t w = 0;
      const std::size_t off = i + k;
      if (off + 8 > zeros) {
        std::memcpy(&w, p + off, 8);
        // The low bytes lie first: those below `zeros` are cleared.
        if (off < zeros) w &= ~std::uint64_t{0} << (8 * (zeros - off));
      }
      std::memcpy(first + k, &w, 8);
      any |= w;
    }
    return any != 0;
  };
  std::size_t i = zeros / block * block;
  while (i < image_page && !load(i)) i += block;
  std::uint64_t sum = 0;
  if (i < image_page) {
    // The first block as it reads, against its own keys, then the rest.
    sum = keyed_products(first, &page_keys[i / 4], block / 4) +
          keyed_products(p + i + block, &page_keys[(i + block) / 4], (image_page - i - block) / 4);
  }
  std::uint64_t z = h ^ at ^ (std::uint64_t{i} << 48) ^ sum;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31) ^ (sum >> 32);
}

// Eight bytes of residency at once, and their residency bits.
constexpr std::uint64_t low_bits = 0x0101010101010101ULL;
[[nodiscard]] std::uint64_t word_at(const unsigned char* p) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether two pages agree, both zero in their first `from` bytes.
[[nodiscard]] bool same_from(const unsigned char* a, const unsigned char* b,
                             std::size_t from) noexcept {
  return std::memcmp(a + from, b + from, image_page - from) == 0;
}

[[nodiscard]] bool all_zero(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) any |= word_at(p + i);
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

// Whether `live`, its first `zeros` bytes taken as zero whatever they hold
// (dead), is page `p`, whose first `p_zeros` bytes are zero.
[[nodiscard]] bool same_as_live(const unsigned char* live, std::size_t zeros,
                                const unsigned char* p, std::size_t p_zeros) noexcept {
  return same_from(live, p, zeros) && (zeros <= p_zeros || all_zero(p + p_zeros, zeros - p_zeros));
}

// Copies a page whose first `zeros` bytes are zero.
void copy_page(unsigned char* to, const unsigned char* from, std::size_t zeros) noexcept {
  std::memset(to, 0, zeros);
  std::memcpy(to + zeros, from + zeros, image_page - zeros);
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

bool bookkeeping_t::overlaps(std::uintptr_t at) const noexcept {
  return std::ranges::any_of(ranges_, [at](const byte_range_t& r) {
    return reinterpret_cast<std::uintptr_t>(r.begin) < at + image_page &&
           at < reinterpret_cast<std::uintptr_t>(r.end);
  });
}

bool bookkeeping_t::same_outside(std::uintptr_t at, const unsigned char* a,
                                 const unsigned char* b) const noexcept {
  // The pieces between the ranges, in order (the ranges are sorted but may
  // overlap one another).
  std::size_t from = 0;
  for (const byte_range_t& r : ranges_) {
    const auto rb = reinterpret_cast<std::uintptr_t>(r.begin);
    const auto re = reinterpret_cast<std::uintptr_t>(r.end);
    if (re <= at + from) continue;
    if (rb >= at + image_page) break;
    const std::size_t piece_end = rb > at ? rb - at : 0;
    if (piece_end > from && std::memcmp(a + from, b + from, piece_end - from) != 0) return false;
    from = std::max(from, std::min(re - at, image_page));
    if (from == image_page) return true;
  }
  return std::memcmp(a + from, b + from, image_page - from) == 0;
}

byte_range_t kernel_written_area() noexcept {
  if (__rseq_size == 0) return {};
  const auto* const area =
      static_cast<const unsigned char*>(__builtin_thread_pointer()) + __rseq_offset;
  return {area, area + __rseq_size};
}

std::size_t page_pool_t::head_bytes(std::uint32_t pages) noexcept {
  const std::size_t head = sizeof(page_pool_t) + 2 * std::size_t{pages} * sizeof(std::uint32_t);
  return (head + image_page - 1) / image_page * image_page;
}

std::size_t page_pool_t::bytes_for(std::uint32_t pages) noexcept {
  return head_bytes(pages) + std::size_t{pages} * image_page;
}

page_pool_t* page_pool_t::lay_out(void* memory, std::uint32_t pages) noexcept {
  auto* const pool = ::new (memory) page_pool_t();
  auto* const at = static_cast<unsigned char*>(memory);
  pool->capacity_ = pages;
  pool->holds_ = reinterpret_cast<std::uint32_t*>(at + sizeof(page_pool_t));
  pool->next_ = pool->holds_ + pages;
  pool->pages_ = at + head_bytes(pages);
  return pool;
}

std::uint32_t page_pool_t::take() noexcept {
  constexpr std::uint64_t low = 0xffffffffULL;
  std::uint64_t head = free_.load(std::memory_order_acquire);
  while ((head & low) != 0) {
    const auto top = static_cast<std::uint32_t>(head & low) - 1;
    const std::uint64_t below = std::atomic_ref(next_[top]).load(std::memory_order_relaxed);
    const std::uint64_t to = (((head >> 32) + 1) << 32) | below;
    if (free_.compare_exchange_weak(head, to, std::memory_order_acquire,
                                    std::memory_order_acquire)) {
      std::atomic_ref(holds_[top]).store(1, std::memory_order_relaxed);
      return top;
    }
  }
  const std::uint32_t fresh = fresh_.fetch_add(1, std::memory_order_relaxed);
  if (fresh >= capacity_) fail("more pages are held than the pool holds");
  if (fresh % populated_at_once == 0) {
    // The kernel gives pages of shared memory a run at a time for less than
    // one by one at their first writes.
    const std::uint32_t n = std::min(populated_at_once, capacity_ - fresh);
    (void)::madvise(data(fresh), std::size_t{n} * image_page, MADV_POPULATE_WRITE);
  }
  std::atomic_ref(holds_[fresh]).store(1, std::memory_order_relaxed);
  return fresh;
}

void page_pool_t::hold(std::uint32_t page) noexcept {
  std::atomic_ref(holds_[page]).fetch_add(1, std::memory_order_relaxed);
}

void page_pool_t::let_go(std::uint32_t page) noexcept {
  if (std::atomic_ref(holds_[page]).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::uint64_t head = free_.load(std::memory_order_relaxed);
  for (;;) {
    std::atomic_ref(next_[page]).store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
    const std::uint64_t to = (((head >> 32) + 1) << 32) | (std::uint64_t{page} + 1);
    if (free_.compare_exchange_weak(head, to, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
}

bool same_state(const image_t& a, const image_t& b, const bookkeeping_t& books,
                const page_pool_t& pool) noexcept {
  if (a.hash != b.hash || a.hashed != b.hashed) return false;
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  for (;;) {
    while (i < a.pages && a.page[i].neutral != 0) ++i;
    while (j < b.pages && b.page[j].neutral != 0) ++j;
    if (i == a.pages || j == b.pages) return i == a.pages && j == b.pages;
    const image_page_t& x = a.page[i++];
    const image_page_t& y = b.page[j++];
    if (x.address != y.address) return false;
    // A page both hold is the same; pages that hash apart are not.
    if (x.page == y.page) continue;
    if (x.hash != y.hash) return false;
    // Compared in place: only a page that holds bookkeeping needs a mask.
    const unsigned char* const p = pool.data(x.page);
    const unsigned char* const q = pool.data(y.page);
    if (books.overlaps(x.address)) {
      if (!books.same_outside(x.address, p, q)) return false;
    } else if (!same_from(p, q, std::min(x.zeros, y.zeros))) {
      return false;
    }
  }
}

namespace {

// The room scratch holds before the baseline's pages: residency and the
// baseline's addresses, in whole pages.
[[nodiscard]] std::size_t scratch_head(std::size_t pages) noexcept {
  return (pages + pages * sizeof(std::uintptr_t) + image_page - 1) / image_page * image_page;
}

[[nodiscard]] std::size_t covered_pages_of(const snapshot_t& base) noexcept {
  std::size_t pages = 0;
  for (std::size_t r = 0; r < base.covered_count(); ++r) pages += base.covered(r).size / image_page;
  return pages;
}

// The image's hash, of its pages' own in order.
[[nodiscard]] std::uint64_t image_hash(const image_t& image) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint32_t i = 0; i < image.pages; ++i) {
    if (image.page[i].neutral != 0) continue;
    h = (h ^ image.page[i].hash) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  return h;
}

constexpr std::uint64_t page_seed = 0x243F6A8885A308D3ULL;

}  // namespace

std::size_t state_memory_t::scratch_size(const snapshot_t& base) noexcept {
  // Residency and the baseline's addresses, then the baseline's pages (at
  // most all), then a page of room for a masked view, a page of zeros and
  // the pages copied lately.
  const std::size_t pages = covered_pages_of(base);
  return scratch_head(pages) + (pages + 2) * image_page + copied_size * sizeof(copied_t);
}
state_memory_t::state_memory_t(snapshot_t& base, unsigned char* scratch, const bookkeeping_t& books,
                               page_pool_t& pool) noexcept
    : base_(base), books_(books), pool_(pool), residency_(scratch) {
  const std::size_t pages = covered_pages_of(base);
  baseline_at_ = reinterpret_cast<std::uintptr_t*>(scratch + pages);
  baseline_ = scratch + scratch_head(pages);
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
  masked_ = baseline_ + baseline_pages_ * image_page;
  zero_ = masked_ + image_page;
  std::memset(zero_, 0, image_page);
  copied_ = reinterpret_cast<copied_t*>(zero_ + image_page);
  // A page of a file with no baseline counts in every image it is resident
  // in, even unwritten: only the residency look-up finds those.
  std::size_t b = 0;
  for (std::size_t r = 0; r < base.covered_count() && writes_tell_; ++r) {
    const snapshot_t::covered_t c = base.covered(r);
    const auto first = reinterpret_cast<std::uintptr_t>(c.begin);
    while (b < baseline_pages_ && baseline_at_[b] < first) ++b;
    std::size_t in = 0;
    while (b + in < baseline_pages_ && baseline_at_[b + in] < first + c.size) ++in;
    writes_tell_ = c.anonymous || in == c.size / image_page;
  }
}

state_memory_t::~state_memory_t() {
  for (std::uint32_t i = 0; i < now_pages_; ++i) pool_.let_go(now_[i].page);
  for (std::size_t i = 0; i < copied_size; ++i) {
    if (copied_[i].held != 0) pool_.let_go(copied_[i].page);
  }
}

void state_memory_t::take(image_t& into, const byte_range_t* dead, std::size_t n_dead) noexcept {
  if (base_.program_break() != 0 && snapshot_t::program_break_now() != base_.program_break()) {
    fail("the heap grew while the program ran: its state is not covered");
  }
  if (n_dead > max_dead) fail("too many dead ranges");
  // Pages wholly dead read as zero in the image, as a fresh stack's pages do
  // in the baseline: they are left out, and so count as the baseline. Their
  // spans, merged and sorted, are walked alongside the pages.
  span_t whole_dead[max_dead];
  std::size_t n_whole = 0;
  for (std::size_t d = 0; d < n_dead; ++d) {
    const std::uintptr_t db =
        (reinterpret_cast<std::uintptr_t>(dead[d].begin) + image_page - 1) & ~(image_page - 1);
    const std::uintptr_t de = reinterpret_cast<std::uintptr_t>(dead[d].end) & ~(image_page - 1);
    if (db < de) whole_dead[n_whole++] = {db, de};
  }
  std::sort(whole_dead, whole_dead + n_whole,
            [](const span_t& x, const span_t& y) { return x.begin < y.begin; });
  std::size_t merged = 0;
  for (std::size_t k = 0; k < n_whole; ++k) {
    if (merged > 0 && whole_dead[k].begin <= whole_dead[merged - 1].end) {
      whole_dead[merged - 1].end = std::max(whole_dead[merged - 1].end, whole_dead[k].end);
    } else {
      whole_dead[merged++] = whole_dead[k];
    }
  }
  // A page whose first bytes are dead (a stopped fiber's top page, mostly)
  // is compared and copied from where it is live.
  lead_t lead[max_dead];
  std::size_t n_lead = 0;
  for (std::size_t d = 0; d < n_dead; ++d) {
    const auto b = reinterpret_cast<std::uintptr_t>(dead[d].begin);
    const auto e = reinterpret_cast<std::uintptr_t>(dead[d].end);
    const std::uintptr_t e_down = e & ~(image_page - 1);
    if (e > e_down && b <= e_down) {
      lead[n_lead++] = {e_down, static_cast<std::uint16_t>(e - e_down)};
    }
  }
  std::sort(lead, lead + n_lead, [](const lead_t& x, const lead_t& y) {
    return x.page < y.page || (x.page == y.page && x.zeros > y.zeros);
  });
  // Other dead bytes are cleared where they lie: compared in place with the
  // last image's, a page need not be copied first.
  clear_dead_in_place(dead, n_dead);
  cursor_t at{.whole_dead = whole_dead, .n_whole = merged, .lead = lead, .n_lead = n_lead};
  const std::uint64_t* const differ = writes_tell_ ? base_.may_differ() : nullptr;
  // Only now: what the pool writes to let go may fault, and a fault before
  // the kernel is asked would make it ask again.
  for (std::uint32_t i = 0; i < into.pages; ++i) pool_.let_go(into.page[i].page);
  into.pages = 0;
  if (differ != nullptr) {
    take_written(differ, into, at);
  } else {
    take_resident(into, at);
  }
  into.pages = at.n;
  into.hashed = at.hashed;
  into.hash = image_hash(into);
  now_is(into);
  // Counted after the copies: a fault they took was on the pool, outside
  // the covered memory (the pages read were resident, or written, so
  // present; the stack is left out).
  if (differ != nullptr) {
    base_.faults_are_known();
    faults_.reset();  // should tracking end, the next take looks residency up
  } else {
    faults_ = page_faults_of_this_thread();
    drops_ = base_.stats().drops;
  }
  ++stats_.takes;
}

void state_memory_t::clear_dead_in_place(const byte_range_t* dead, std::size_t n_dead) noexcept {
  const auto clear = [this](std::uintptr_t from, std::uintptr_t to) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): within a dead range
    auto* const at = reinterpret_cast<unsigned char*>(from);
    const std::size_t n = to - from;
    if (n != 0 && std::memcmp(at, zero_, n) != 0) std::memset(at, 0, n);
  };
  for (std::size_t d = 0; d < n_dead; ++d) {
    const auto b = reinterpret_cast<std::uintptr_t>(dead[d].begin);
    const auto e = reinterpret_cast<std::uintptr_t>(dead[d].end);
    if (b >= e) continue;
    const std::uintptr_t b_up = (b + image_page - 1) & ~(image_page - 1);
    const std::uintptr_t e_down = e & ~(image_page - 1);
    if (b_up > e_down) {
      clear(b, e);  // within one page
    } else {
      // The dead start of the page where the range ends is never read:
      // compared, hashed and copied as zero.
      clear(b, b_up);
    }
  }
}

void state_memory_t::take_written(const std::uint64_t* differ, image_t& into,
                                  cursor_t& at) noexcept {
  // Every other page is as the snapshot holds it: the pages written since
  // it, in increasing order.
  if (base_.covered_count() == 0) return;
  std::size_t r = 0;
  snapshot_t::covered_t c = base_.covered(0);
  std::size_t first = 0;  // the index of c's first page
  const std::size_t words = (base_.covered_pages() + 63) / 64;
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = differ[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      while (i >= first + c.size / image_page) {
        first += c.size / image_page;
        c = base_.covered(++r);
      }
      look_at(reinterpret_cast<std::uintptr_t>(c.begin) + (i - first) * image_page, c.anonymous,
              into, at);
    }
  }
}

void state_memory_t::take_resident(image_t& into, cursor_t& at) noexcept {
  const span_t* const whole_dead = at.whole_dead;
  const std::size_t merged = at.n_whole;
  // One look-up of residency for all the covered memory, unless no page has
  // come in or gone since the last: a page comes in only by a fault of this
  // thread (the process's one), and goes only when a restore drops it.
  const std::optional<std::uint64_t> faults = page_faults_of_this_thread();
  if (!faults || !faults_ || *faults != *faults_ || base_.stats().drops != drops_) {
    base_.residency(residency_, whole_dead, merged);
    std::copy(whole_dead, whole_dead + merged, unknown_);
    n_unknown_ = merged;
    ++stats_.looked_up;
  } else {
    learn(whole_dead, merged);
  }
  const unsigned char* resident = residency_;
  for (std::size_t r = 0; r < base_.covered_count(); ++r) {
    const snapshot_t::covered_t c = base_.covered(r);
    const auto first = reinterpret_cast<std::uintptr_t>(c.begin);
    const std::size_t pages = c.size / image_page;
    for (std::size_t p = 0; p < pages; ++p) {
      // Pages not resident (most of a stack), eight at a time.
      while (p + 8 <= pages && (word_at(resident + p) & low_bits) == 0) p += 8;
      if (p < pages && (resident[p] & 1U) != 0)
        look_at(first + p * image_page, c.anonymous, into, at);
    }
    resident += c.size / image_page;
  }
}

void state_memory_t::learn(const span_t* dead, std::size_t n_dead) noexcept {
  span_t still[max_unknown];
  std::size_t n_still = 0;
  for (std::size_t u = 0; u < n_unknown_; ++u) {
    const span_t s = unknown_[u];
    std::uintptr_t from = s.begin;  // what is left of s to place
    for (std::size_t d = 0; d < n_dead && from < s.end; ++d) {
      if (dead[d].end <= from) continue;
      if (dead[d].begin >= s.end) break;
      if (dead[d].begin > from) look_up({from, dead[d].begin});
      const span_t both{std::max(from, dead[d].begin), std::min(s.end, dead[d].end)};
      if (n_still < max_unknown) {
        still[n_still++] = both;
      } else {
        look_up(both);
      }
      from = both.end;
    }
    if (from < s.end) look_up({from, s.end});
  }
  std::copy(still, still + n_still, unknown_);
  n_unknown_ = n_still;
}

void state_memory_t::look_up(span_t s) noexcept {
  unsigned char* out = residency_;
  for (std::size_t r = 0; r < base_.covered_count(); ++r) {
    const snapshot_t::covered_t c = base_.covered(r);
    const auto b = reinterpret_cast<std::uintptr_t>(c.begin);
    const std::uintptr_t from = std::max(b, s.begin);
    const std::uintptr_t to = std::min(b + c.size, s.end);
    if (from < to) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): within a covered range
      auto* const at = reinterpret_cast<void*>(from);
      if (::mincore(at, to - from, out + (from - b) / image_page) != 0) {
        fail("memory it covers was unmapped");
      }
    }
    out += c.size / image_page;
  }
}

void state_memory_t::look_at(std::uintptr_t at, bool anonymous, image_t& into,
                             cursor_t& k) noexcept {
  while (k.j < now_pages_ && now_[k.j].address < at) ++k.j;
  const image_page_t* was = nullptr;  // the last image's page here
  if (k.j < now_pages_ && now_[k.j].address == at) was = &now_[k.j++];
  while (k.next_whole < k.n_whole && k.whole_dead[k.next_whole].end <= at) ++k.next_whole;
  if (k.next_whole < k.n_whole && k.whole_dead[k.next_whole].begin <= at) return;
  while (k.b < baseline_pages_ && baseline_at_[k.b] < at) ++k.b;
  const unsigned char* known = nullptr;  // the page's baseline, if known
  if (k.b < baseline_pages_ && baseline_at_[k.b] == at) {
    known = baseline_ + k.b * image_page;
  } else if (anonymous) {
    known = zero_;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a covered page, resident
  const auto* const live = reinterpret_cast<const unsigned char*>(at);
  while (k.next_lead < k.n_lead && k.lead[k.next_lead].page < at) ++k.next_lead;
  const std::uint16_t zeros =
      k.next_lead < k.n_lead && k.lead[k.next_lead].page == at ? k.lead[k.next_lead].zeros : 0;
  // Most pages are as the last image holds them, or as they were: compared
  // where they are, copied only if neither. The last image's page first: a
  // page equal to it differs from its baseline (the image holds it).
  const bool as_last =
      was != nullptr && same_as_live(live, zeros, pool_.data(was->page), was->zeros);
  if (!as_last && known != nullptr &&
      same_as_live(live, zeros, known, known == zero_ ? image_page : 0)) {
    return;
  }
  if (k.n == image_max_pages) fail("more pages differ than an image holds");
  if (as_last) {
    hold_again(*was, into, k);
  } else {
    add_copy(at, live, zeros, known, into, k);
  }
}

void state_memory_t::hold_again(const image_page_t& page, image_t& into, cursor_t& k) noexcept {
  pool_.hold(page.page);
  into.page[k.n++] = page;
  if (page.neutral == 0) ++k.hashed;
}

void state_memory_t::add_copy(std::uintptr_t at, const unsigned char* live, std::uint16_t zeros,
                              const unsigned char* known, image_t& into, cursor_t& k) noexcept {
  if (!books_.overlaps(at)) {
    // A page another path to the same state wrote alike (the steps of two
    // threads in either order) is the one copied then: held again, it
    // compares as the same page, by its number.
    const std::uint64_t h = hash_page(at, live, zeros, page_seed);
    copied_t& c = copied_[h & (copied_size - 1)];
    if (c.held != 0 && c.hash == h && same_as_live(live, zeros, pool_.data(c.page), c.zeros)) {
      hold_again(
          image_page_t{.address = at, .hash = h, .page = c.page, .neutral = 0, .zeros = c.zeros},
          into, k);
      return;
    }
    const std::uint32_t id = pool_.take();
    copy_page(pool_.data(id), live, zeros);
    into.page[k.n++] =
        image_page_t{.address = at, .hash = h, .page = id, .neutral = 0, .zeros = zeros};
    ++k.hashed;
    pool_.hold(id);
    if (c.held != 0) pool_.let_go(c.page);
    c = copied_t{.hash = h, .page = id, .held = 1, .zeros = zeros};
    return;
  }
  const std::uint32_t id = pool_.take();
  unsigned char* const page = pool_.data(id);
  copy_page(page, live, zeros);
  image_page_t& e = into.page[k.n++];
  // A page with bookkeeping in it is looked at with the bookkeeping masked.
  const bool neutral =
      books_.covers(at) || (known != nullptr && books_.same_outside(at, page, known));
  e = image_page_t{.address = at,
                   .hash = 0,
                   .page = id,
                   .neutral = neutral ? std::uint8_t{1} : std::uint8_t{0},
                   .zeros = zeros};
  if (!neutral) {
    books_.masked(at, page, masked_);
    e.hash = hash_page(at, masked_, 0, page_seed);
    ++k.hashed;
  }
}

void state_memory_t::now_is(const image_t& image) noexcept {
  // Both in increasing order of address: a page both hold at one address
  // keeps its hold (most of them: an image taken holds again most of the
  // last one's pages), so the pool's counts, in shared memory, are touched
  // only for the pages that change.
  // Calls each(page) for each page of `a` that `b` does not hold at its address.
  const auto not_in = [](const image_page_t* a, std::uint32_t n_a, const image_page_t* b,
                         std::uint32_t n_b, const auto& each) {
    std::uint32_t j = 0;
    for (std::uint32_t i = 0; i < n_a; ++i) {
      while (j < n_b && b[j].address < a[i].address) ++j;
      if (j < n_b && b[j].address == a[i].address && b[j].page == a[i].page) continue;
      each(a[i].page);
    }
  };
  not_in(image.page, image.pages, now_, now_pages_, [this](std::uint32_t p) { pool_.hold(p); });
  not_in(now_, now_pages_, image.page, image.pages, [this](std::uint32_t p) { pool_.let_go(p); });
  std::copy(image.page, image.page + image.pages, now_);
  now_pages_ = image.pages;
}

void state_memory_t::put_back(const image_t& from) noexcept {
  // The image's pages (in increasing order) are written whole below.
  std::uintptr_t addresses[image_max_pages];
  for (std::uint32_t i = 0; i < from.pages; ++i) addresses[i] = from.page[i].address;
  base_.restore(addresses, from.pages);
  for (std::uint32_t i = 0; i < from.pages; ++i) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the page was covered when taken
    copy_page(reinterpret_cast<unsigned char*>(from.page[i].address), pool_.data(from.page[i].page),
              from.page[i].zeros);
    base_.wrote(from.page[i].address);
  }
  now_is(from);
  // What faulted was the pool or a page just told written.
  base_.faults_are_known();
}

}  // namespace railroad::explore
