#include "explore/snapshot.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "concurrency/write_stderr.hpp"

namespace railroad::explore {

struct snapshot_t::region_t {
  unsigned char* begin = nullptr;
  std::size_t pages = 0;
  std::size_t first_page = 0;  // index of its first page in resident_
  bool anonymous = false;      // backed by no file: a page never touched reads as zero
  bool whole = false;          // every page resident when taken: nothing to look up
  // Its residency is looked up in one call with the region before it: the
  // few pages between them were mapped when taken.
  bool joins_previous = false;
  std::size_t gap = 0;  // pages between it and the region before it, if it joins
};

namespace {

constexpr std::size_t page = 4096;
// Room for the text of /proc/self/maps and the regions parsed from it; only
// the pages used are ever touched.
constexpr std::size_t table_room = std::size_t{8} << 20;
constexpr std::size_t max_left_out = 8;
// A residency look-up costs about as much as walking a hundred pages more:
// regions this close, with mapped memory between them, share one.
constexpr std::size_t max_gap_pages = 64;
constexpr std::size_t few_absent = 8;
// A span left out of a look-up splits it in two: worth it for this many pages.
constexpr std::size_t min_skip_pages = 128;

using span_t = snapshot_t::span_t;

[[nodiscard]] std::uintptr_t page_down(std::uintptr_t a) noexcept { return a & ~(page - 1); }
[[nodiscard]] std::uintptr_t page_up(std::uintptr_t a) noexcept {
  return (a + page - 1) & ~(page - 1);
}

// Eight bytes of residency at once, and their residency bits.
constexpr std::uint64_t low_bits = 0x0101010101010101ULL;
[[nodiscard]] std::uint64_t word_at(const unsigned char* p) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Pages from `a` up to `b`, a page boundary at or above it.
[[nodiscard]] std::size_t pages_between(const unsigned char* a, const unsigned char* b) noexcept {
  return static_cast<std::size_t>(b - a) / page;
}

[[noreturn]] void fail(const char* why) noexcept {
  constexpr std::string_view head = "snapshot: ";
  concurrency::write_to_stderr(head.data(), head.size());
  concurrency::write_to_stderr(why, std::strlen(why));
  concurrency::write_to_stderr("\n", 1);
  std::abort();
}

void* map_private(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("snapshot: no memory");
  return p;
}

// Reads /proc/self/maps whole into `buffer`; returns its length.
std::size_t read_maps(char* buffer, std::size_t room) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("snapshot: cannot read /proc/self/maps");
  std::size_t n = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + n, room - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
    if (n == room) break;
  }
  ::close(fd);
  if (n == room) throw std::runtime_error("snapshot: /proc/self/maps too long");
  return n;
}

[[nodiscard]] std::uintptr_t parse_hex(const char*& p, const char* end) noexcept {
  std::uintptr_t v = 0;
  for (; p < end; ++p) {
    const char c = *p;
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      break;
    }
    v = v * 16 + static_cast<std::uintptr_t>(d);
  }
  return v;
}

// One line of /proc/self/maps: "begin-end perms offset dev inode   name".
struct mapping_t {
  span_t span{};
  bool copied = false;  // private, readable and writable
  bool anonymous = false;
  bool heap = false;
};

// Skips one field and the spaces after it.
void skip_field(const char*& p, const char* end) noexcept {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

mapping_t parse_line(const char* p, const char* end) noexcept {
  mapping_t m;
  m.span.begin = parse_hex(p, end);
  if (p < end) ++p;  // '-'
  m.span.end = parse_hex(p, end);
  if (p + 5 > end) return m;
  ++p;  // ' '
  m.copied = p[0] == 'r' && p[1] == 'w' && p[3] == 'p';
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  skip_field(p, end);                                                   // permissions
  skip_field(p, end);                                                   // offset
  skip_field(p, end);                                                   // device
  m.anonymous = p < end && *p == '0' && (p + 1 == end || p[1] == ' ');  // inode 0
  m.heap = rest.size() >= 6 && rest.substr(rest.size() - 6) == "[heap]";
  return m;
}

// Calls add(from, to) for each piece of `span` less the sorted ranges `out`.
template <class Add>
void for_each_piece(span_t span, const span_t* out, std::size_t outs, const Add& add) {
  std::uintptr_t from = span.begin;
  for (std::size_t o = 0; o < outs && from < span.end; ++o) {
    if (out[o].end <= from || out[o].begin >= span.end) continue;
    if (out[o].begin > from) add(from, out[o].begin);
    from = std::max(from, out[o].end);
  }
  if (from < span.end) add(from, span.end);
}

}  // namespace

snapshot_t::snapshot_t(std::initializer_list<range_t> left_out) {
  if (!supported()) throw std::runtime_error("snapshot: not under a sanitizer");
  if (left_out.size() > max_left_out) throw std::length_error("snapshot: too many ranges left out");
  table_size_ = table_room;
  table_ = map_private(table_size_);
  try {
    list_regions(left_out);
    copy_resident_pages();
  } catch (...) {
    release();
    throw;
  }
}

snapshot_t::covered_t snapshot_t::covered(std::size_t i) const noexcept {
  const region_t& g = regions_[i];
  return {g.begin, g.pages * page, g.anonymous};
}

void snapshot_t::list_regions(std::initializer_list<range_t> left_out) {
  auto* const text = static_cast<char*>(table_);
  const std::size_t text_size = read_maps(text, table_size_ / 2);
  regions_ = reinterpret_cast<region_t*>(text + page_up(text_size));
  const std::size_t room = (table_size_ - page_up(text_size)) / sizeof(region_t);

  // What is left out: the stack we run on, our table, the caller's ranges.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::array<span_t, max_left_out + 1> out{};
  std::size_t outs = 0;
  const auto table = reinterpret_cast<std::uintptr_t>(table_);
  out.at(outs++) = {table, table + table_size_};
  for (const range_t& r : left_out) {
    const auto b = reinterpret_cast<std::uintptr_t>(r.begin);
    out.at(outs++) = {page_down(b), page_up(b + r.size)};
  }
  std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outs),
            [](const span_t& a, const span_t& b) { return a.begin < b.begin; });
  // Where the mapped memory around the line being read begins (mappings
  // come in increasing order), and where the last region ends.
  std::uintptr_t mapped_from = 0;
  std::uintptr_t mapped_to = 0;
  std::uintptr_t last_end = 0;
  const auto add = [&](std::uintptr_t from, std::uintptr_t to, bool anonymous) {
    if (region_count_ == room) throw std::runtime_error("snapshot: too many regions");
    const bool joins =
        region_count_ > 0 && mapped_from <= last_end && (from - last_end) / page <= max_gap_pages;
    region_t& g = regions_[region_count_++];
    g = region_t{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): addresses come as text, from the kernel
    g.begin = reinterpret_cast<unsigned char*>(from);
    g.pages = (to - from) / page;
    g.anonymous = anonymous;
    g.joins_previous = joins;
    g.gap = joins ? (from - last_end) / page : 0;
    last_end = to;
  };
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  bool self_on_stack = false;
  for (const char* line = text; line < text + text_size;) {
    const char* eol = static_cast<const char*>(
        std::memchr(line, '\n', static_cast<std::size_t>(text + text_size - line)));
    if (eol == nullptr) eol = text + text_size;
    const mapping_t m = parse_line(line, eol);
    line = eol + 1;
    if (m.span.begin != mapped_to) mapped_from = m.span.begin;
    mapped_to = m.span.end;
    if (m.span.begin <= here && here < m.span.end) {
      self_on_stack = m.span.begin <= self && self < m.span.end;
      continue;  // the caller's stack
    }
    if (!m.copied) continue;
    if (m.heap) break_ = m.span.end;
    for_each_piece(m.span, out.data(), outs,
                   [&](std::uintptr_t from, std::uintptr_t to) { add(from, to, m.anonymous); });
  }
  if (!self_on_stack) fail("a snapshot_t must live on the stack of the thread that takes it");
  if (break_ != 0) break_ = static_cast<std::uintptr_t>(::syscall(SYS_brk, 0));
}

void snapshot_t::copy_resident_pages() {
  std::size_t pages = 0;
  std::size_t largest = 0;  // pages spanned by the largest group of regions looked up at once
  std::size_t span = 0;
  for (std::size_t r = 0; r < region_count_; ++r) {
    regions_[r].first_page = pages;
    pages += regions_[r].pages;
    span = (regions_[r].joins_previous ? span + regions_[r].gap : 0) + regions_[r].pages;
    largest = std::max(largest, span);
  }
  pages_count_ = pages;
  hot_words_ = (pages + 63) / 64;
  data_size_ = page_up(hot_words_ * sizeof(std::uint64_t) + pages * sizeof(std::uint32_t) +
                       2 * pages + largest + 1);
  data_ = map_private(data_size_);
  hot_ = static_cast<std::uint64_t*>(data_);
  copy_at_ = reinterpret_cast<std::uint32_t*>(hot_ + hot_words_);
  resident_ = reinterpret_cast<unsigned char*>(copy_at_ + pages);
  known_ = resident_ + pages;
  scratch_ = known_ + pages;
  std::size_t copied = 0;
  for (std::size_t r = 0; r < region_count_; ++r) {
    region_t& g = regions_[r];
    unsigned char* const flags = resident_ + g.first_page;
    if (::mincore(g.begin, g.pages * page, flags) != 0) {
      throw std::runtime_error("snapshot: mincore failed");
    }
    std::size_t in = 0;
    for (std::size_t p = 0; p < g.pages; ++p) {
      flags[p] &= 1U;
      in += flags[p];
    }
    // A few pages of zeros cost less to copy back every time than a
    // look-up of residency: an anonymous region with few pages not resident
    // is copied whole, zeros and all (they read as zero either way).
    if (g.anonymous && g.pages - in <= few_absent + g.pages / 32) {
      std::memset(flags, 1, g.pages);
      in = g.pages;
    }
    g.whole = in == g.pages;
    copied += in;
    stats_.mapped_bytes += g.pages * page;
  }
  // The copy goes into memory mapped after the regions were listed: none
  // of them covers it.
  pages_size_ = std::max<std::size_t>(copied, 1) * page;
  pages_ = static_cast<unsigned char*>(map_private(pages_size_));
  unsigned char* to = pages_;
  for (std::size_t r = 0; r < region_count_; ++r) {
    const region_t& g = regions_[r];
    for (std::size_t p = 0; p < g.pages; ++p) {
      if (resident_[g.first_page + p] == 0) continue;
      copy_at_[g.first_page + p] = static_cast<std::uint32_t>(pages_between(pages_, to));
      std::memcpy(to, g.begin + p * page, page);
      to += page;
    }
  }
  stats_.regions = region_count_;
  stats_.copied_bytes = copied * page;
}

snapshot_t::~snapshot_t() { release(); }

void snapshot_t::release() noexcept {
  if (pages_ != nullptr) ::munmap(pages_, pages_size_);
  if (data_ != nullptr) ::munmap(data_, data_size_);
  if (table_ != nullptr) ::munmap(table_, table_size_);
  pages_ = nullptr;
  data_ = nullptr;
  table_ = nullptr;
}

void snapshot_t::restore(const std::uintptr_t* overwritten, std::size_t n) noexcept {
  // Everything this uses lives in the snapshot's own memory or on this
  // stack; the copies below may write over the rest at any moment.
  if (tracks_writes() && restore_written(overwritten, n)) return;
  // Heap grown since: back to the kernel first, so that it comes back zeroed.
  (void)set_break_back();
  // The residency found by the last look-up holds still if this thread
  // has taken no page fault since the last restore counted them: a page of
  // private memory comes in only by a fault of the process, whose one thread
  // this is, or, holding zeros, by the kernel merging pages into a huge one,
  // which no reset need undo. The pages a run touches are mostly those the
  // runs before it touched, zeroed in place and still present.
  const std::optional<std::uint64_t> faults = page_faults_of_this_thread();
  const bool look = !faults || !faults_ || *faults != *faults_;
  faults_ = faults;
  const unsigned char* from = pages_;
  std::size_t reset = 0;
  stats_.dropped_bytes = 0;  // counted by reset_pages()
  for (std::size_t r = 0; r < region_count_;) {
    if (regions_[r].whole) {
      reset += restore_region(regions_[r], nullptr, from);
      ++r;
      continue;
    }
    // A region to look up, with those that need it too and lie a few mapped
    // pages after it.
    std::size_t last = r;
    std::size_t gap = 0;
    for (std::size_t e = r + 1; e < region_count_ && regions_[e].joins_previous; ++e) {
      gap += regions_[e].gap;
      if (regions_[e].whole) {
        gap += regions_[e].pages;
      } else if (gap <= max_gap_pages) {
        last = e;
        gap = 0;
      } else {
        break;
      }
    }
    if (look) {
      look_up_group(r, last + 1, nullptr, 0);
      for (std::size_t k = r; k <= last; ++k) {
        const region_t& g = regions_[k];
        std::memcpy(known_ + g.first_page, scratch_ + pages_between(regions_[r].begin, g.begin),
                    g.pages);
      }
    }
    for (std::size_t k = r; k <= last; ++k) {
      const region_t& g = regions_[k];
      reset += restore_region(g, known_ + g.first_page, from);
    }
    r = last + 1;
  }
  // stats_ is a member of an object on the caller's stack: it survives.
  stats_.reset_bytes = reset;
  stats_.drops += stats_.dropped_bytes != 0 ? 1 : 0;
  stats_.looked_up += look ? 1 : 0;
  ++stats_.restores;
  if (tracker_.available()) begin_written();
}

std::uintptr_t snapshot_t::program_break_now() noexcept {
  return reinterpret_cast<std::uintptr_t>(::sbrk(0));
}

std::uintptr_t snapshot_t::set_break_back() const noexcept {
  if (break_ == 0) return 0;
  const std::uintptr_t now = program_break_now();
  if (now != break_ && static_cast<std::uintptr_t>(::syscall(SYS_brk, break_)) != break_) {
    fail("the program break cannot be set back");
  }
  return now;
}

void snapshot_t::track_writes(std::initializer_list<range_t> kernel_written) noexcept {
  if (tracker_.available() || kernel_written.size() > max_kernel_written || !tracker_.begin()) {
    return;
  }
  (void)faults_seen_.open();  // or counted by system calls
  n_kernel_written_ = 0;
  for (const range_t& r : kernel_written) {
    const auto b = reinterpret_cast<std::uintptr_t>(r.begin);
    kernel_written_[n_kernel_written_++] = {page_down(b), page_up(b + r.size)};
  }
  for (std::size_t r = 0; r < region_count_; ++r) {
    if (!tracker_.watch(regions_[r].begin, regions_[r].pages * page)) return;
  }
  // What was written before the watch began is unknown: the next restore
  // is a whole one.
  synced_ = false;
  faults_.reset();
}

void snapshot_t::begin_written() noexcept {
  // The memory is the snapshot's: what the copies wrote differs in nothing.
  std::memset(hot_, 0, hot_words_ * sizeof(std::uint64_t));
  asked_ = faults_seen_.now();
  synced_ = false;
  if (region_count_ == 0 || !asked_) return;
  const auto lowest = reinterpret_cast<std::uintptr_t>(regions_[0].begin);
  const region_t& last = regions_[region_count_ - 1];
  const auto highest = reinterpret_cast<std::uintptr_t>(last.begin) + last.pages * page;
  if (!tracker_.look(lowest, highest, true, [](std::uintptr_t, std::uintptr_t) {})) return;
  ++stats_.asked;
  for (std::size_t k = 0; k < n_kernel_written_; ++k) {
    mark(kernel_written_[k].begin, kernel_written_[k].end);
  }
  synced_ = true;
}

const std::uint64_t* snapshot_t::may_differ() noexcept {
  if (!tracks_writes() || !look_at_writes()) return nullptr;
  return hot_;
}

void snapshot_t::wrote(std::uintptr_t at) noexcept {
  if (tracks_writes()) mark(page_down(at), page_down(at) + page);
}

void snapshot_t::faults_are_known() noexcept {
  if (tracks_writes()) asked_ = faults_seen_.now();
}

bool snapshot_t::look_at_writes() noexcept {
  // A page is first written by a fault of this thread, the process's one
  // (the kernel writing on its behalf faults too): with none since the
  // kernel was last asked, hot_ holds every page written.
  const std::optional<std::uint64_t> faults = faults_seen_.now();
  if (faults && asked_ && *faults == *asked_) return true;
  asked_ = faults;
  ++stats_.asked;
  const auto lowest = reinterpret_cast<std::uintptr_t>(regions_[0].begin);
  const region_t& last = regions_[region_count_ - 1];
  const auto highest = reinterpret_cast<std::uintptr_t>(last.begin) + last.pages * page;
  return tracker_.look(lowest, highest, false,
                       [this](std::uintptr_t from, std::uintptr_t to) { mark(from, to); });
}

void snapshot_t::mark(std::uintptr_t from, std::uintptr_t to) noexcept {
  // The first region that ends after `from`.
  const region_t* const begin = regions_;
  const region_t* const end = regions_ + region_count_;
  const region_t* g = std::partition_point(begin, end, [from](const region_t& x) {
    return reinterpret_cast<std::uintptr_t>(x.begin) + x.pages * page <= from;
  });
  for (; g != end && reinterpret_cast<std::uintptr_t>(g->begin) < to; ++g) {
    const auto b = reinterpret_cast<std::uintptr_t>(g->begin);
    const std::size_t p_from = from > b ? (from - b) / page : 0;
    const std::size_t p_to = std::min(g->pages, (to - b + page - 1) / page);
    for (std::size_t p = p_from; p < p_to; ++p) {
      const std::size_t i = g->first_page + p;
      hot_[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
}

bool snapshot_t::watch_regrown_heap(std::uintptr_t was) noexcept {
  if (was >= break_) return true;
  // Heap given back and grown again is a mapping of its own, zeroed and not
  // watched: watched from now on, and put back whole.
  const std::uintptr_t from = page_up(was);
  const std::uintptr_t to = page_up(break_);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the heap, mapped again
  if (from < to && !tracker_.watch(reinterpret_cast<void*>(from), to - from)) return false;
  mark(from, to);
  return true;
}

bool snapshot_t::restore_written(const std::uintptr_t* overwritten, std::size_t n) noexcept {
  // Should tracking end on the way, the whole restore that follows looks
  // residency up.
  faults_.reset();
  if (!watch_regrown_heap(set_break_back()) || !look_at_writes()) return false;
  std::size_t reset = 0;
  std::size_t written = 0;
  stats_.dropped_bytes = 0;  // counted by reset_pages()
  const region_t* g = regions_;
  for (std::size_t w = 0; w < hot_words_; ++w) {
    for (std::uint64_t bits = hot_[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      while (i >= g->first_page + g->pages) ++g;
      unsigned char* const at = g->begin + (i - g->first_page) * page;
      written += page;
      const auto address = reinterpret_cast<std::uintptr_t>(at);
      while (n > 0 && *overwritten < address) {
        ++overwritten;
        --n;
      }
      if (n > 0 && *overwritten == address) continue;
      if (resident_[i] != 0) {
        std::memcpy(at, pages_ + std::size_t{copy_at_[i]} * page, page);
        continue;
      }
      reset_pages(*g, at, page);
      reset += page;
      // Dropped, it is the file's again, unwritten: a write faults first.
      if (!g->anonymous) hot_[w] &= ~(std::uint64_t{1} << (i % 64));
    }
  }
  stats_.reset_bytes = reset;
  stats_.written_bytes = written;
  stats_.drops += stats_.dropped_bytes != 0 ? 1 : 0;
  ++stats_.tracked;
  ++stats_.restores;
  return true;
}

std::size_t snapshot_t::group_end(std::size_t r) const noexcept {
  std::size_t e = r + 1;
  while (e < region_count_ && regions_[e].joins_previous) ++e;
  return e;
}

void snapshot_t::look_up_group(std::size_t r, std::size_t e, const span_t* skip,
                               std::size_t n_skip) const noexcept {
  auto* const first = regions_[r].begin;
  const auto begin = reinterpret_cast<std::uintptr_t>(first);
  const auto end =
      reinterpret_cast<std::uintptr_t>(regions_[e - 1].begin) + regions_[e - 1].pages * page;
  const auto look_up = [&](std::uintptr_t from, std::uintptr_t to) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): within the group's span
    return ::mincore(reinterpret_cast<void*>(from), to - from, scratch_ + (from - begin) / page) ==
           0;
  };
  bool found = true;
  std::uintptr_t from = begin;
  for (std::size_t k = 0; k < n_skip && from < end; ++k) {
    const std::uintptr_t b = std::max(skip[k].begin, from);
    const std::uintptr_t to = std::min(skip[k].end, end);
    if (to <= b || (to - b) / page < min_skip_pages) continue;
    if (b > from) found = look_up(from, b) && found;
    std::memset(scratch_ + (b - begin) / page, 0, (to - b) / page);
    from = to;
  }
  if (from < end) found = look_up(from, end) && found;
  if (found) return;
  // Something between the regions went away since: one look-up each.
  for (std::size_t k = r; k < e; ++k) {
    const region_t& g = regions_[k];
    if (::mincore(g.begin, g.pages * page, scratch_ + pages_between(first, g.begin)) != 0) {
      fail("memory it covers was unmapped");
    }
  }
}

void snapshot_t::residency(unsigned char* out, const span_t* skip,
                           std::size_t n_skip) const noexcept {
  for (std::size_t r = 0; r < region_count_;) {
    const std::size_t e = group_end(r);
    bool whole = true;
    for (std::size_t k = r; k < e; ++k) whole = whole && regions_[k].whole;
    if (whole) {
      // Copied whole by every restore, their pages stay resident (a region
      // gone since faults in the caller's first read of it).
      std::memset(out + regions_[r].first_page, 1,
                  regions_[e - 1].first_page + regions_[e - 1].pages - regions_[r].first_page);
      r = e;
      continue;
    }
    look_up_group(r, e, skip, n_skip);
    for (std::size_t k = r; k < e; ++k) {
      const region_t& g = regions_[k];
      std::memcpy(out + g.first_page, scratch_ + pages_between(regions_[r].begin, g.begin),
                  g.pages);
    }
    r = e;
  }
}

std::size_t snapshot_t::restore_region(const region_t& g, const unsigned char* now,
                                       const unsigned char*& from) noexcept {
  if (g.whole) {
    // One copy and no look-up (a mapping gone since faults here).
    std::memcpy(g.begin, from, g.pages * page);
    from += g.pages * page;
    return 0;
  }
  const unsigned char* const was = resident_ + g.first_page;
  std::size_t reset = 0;
  for (std::size_t p = 0; p < g.pages;) {
    // Pages neither resident then nor now (most of a stack), eight at a time.
    while (p + 8 <= g.pages && (word_at(was + p) | (word_at(now + p) & low_bits)) == 0) p += 8;
    if (p == g.pages) break;
    // A run of pages that were resident: one copy; of pages that were not
    // but are now: one reset.
    std::size_t e = p + 1;
    if (was[p] != 0) {
      while (e < g.pages && was[e] != 0) ++e;
      std::memcpy(g.begin + p * page, from, (e - p) * page);
      from += (e - p) * page;
    } else if ((now[p] & 1U) != 0) {
      while (e < g.pages && was[e] == 0 && (now[e] & 1U) != 0) ++e;
      reset_pages(g, g.begin + p * page, (e - p) * page);
      reset += (e - p) * page;
    }
    p = e;
  }
  return reset;
}

void snapshot_t::reset_pages(const region_t& g, unsigned char* at, std::size_t bytes) noexcept {
  if (g.anonymous) {
    // Zero, as it read when taken; kept resident, the next run that touches
    // it takes no fault.
    std::memset(at, 0, bytes);
  } else if (::madvise(at, bytes, MADV_DONTNEED) != 0) {
    // Back to the file's contents.
    fail("touched pages cannot be dropped");
  } else {
    stats_.dropped_bytes += bytes;
  }
}

}  // namespace railroad::explore
