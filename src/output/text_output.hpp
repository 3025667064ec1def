// Text output to standard output: pieces of a line and whole lines.
//
// Each thread gathers the pieces of its current line in a buffer of its own;
// write_line hands the finished line to the operating system in one write(2),
// so lines from different threads never mix and every line reaches standard
// output whole and at once, also on a pipe or a file (nothing is kept back in
// a stream buffer). A line that is never ended is never written.
//
// A line that cannot be written ends the process with status 1: quietly when
// the reader has gone (EPIPE, SIGPIPE ignored), else with one line on standard
// error naming the failure, once even if several threads fail at the same
// moment. A part of the line that a filling file (disk full, size limit with
// SIGXFSZ ignored) took is cut off again and the file offset put back at the
// new end, so the file always ends in a whole line. Short writes and EINTR are
// retried; a full non-blocking standard output is waited for, so a slow reader
// holds writers up and loses nothing.
//
// Standard output takes one line at a time: the write of a line, its retries
// and, if it fails, the cutting back and the end of the process hold one
// process-wide lock, which write_to_stdout takes and nothing else waits on.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "concurrency/platform.hpp"

namespace railroad::output {

// Standard output as a shared variable: every line written writes it.
extern const concurrency::shared_variable_t standard_output;

// The longest line a thread may gather, end of line included.
inline constexpr std::size_t max_line = 256;

// Appends `text` to the calling thread's line. Never blocks.
void write_text(std::string_view text) noexcept;

// Appends `text`, ends the line, and writes the whole line. Blocks while
// another thread's line is being written and while standard output does not
// take it (a full pipe); under a platform that observes steps, another thread
// may run first when no monitor is held.
void write_line(std::string_view text) noexcept;

// Writes `text`, not a line of its own, to standard output in one write(2)
// (write_to_stdout), after a step point where another thread may run, inside
// a monitor too: what a program that writes a line in parts does, and what
// shows that its parts can be torn apart.
void write_part_to_stdout(std::string_view text) noexcept;

// Drops the calling thread's unfinished line, if any.
void discard_line() noexcept;

// Where finished lines go; by default, standard output. Tests and tools may
// put another sink in place before any thread of the system starts. A sink
// receives each line whole, end of line included, and may block.
using line_sink_t = void (*)(std::string_view line) noexcept;
void use_line_sink(line_sink_t sink) noexcept;
// Writes one line to standard output whole, or ends the process as above.
// Blocks while another thread's line is being written, and while standard
// output does not take the line.
void write_to_stdout(std::string_view line) noexcept;

// Text of at most N characters, held in place.
template <std::size_t N>
class text_t {
 public:
  static constexpr std::size_t capacity = N;

  constexpr text_t() noexcept = default;

  constexpr void append(std::string_view s) noexcept {
    assert(s.size() <= N - size_ && "text_t is sized for its pieces");
    // The size in a local: stores through char may alias size_.
    std::size_t n = size_;
    for (const char ch : s) chars_[n++] = ch;
    size_ = n;
  }
  [[nodiscard]] constexpr std::string_view view() const noexcept { return {chars_.data(), size_}; }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  constexpr operator std::string_view() const noexcept { return view(); }  // NOLINT

 private:
  std::array<char, N> chars_{};
  std::size_t size_ = 0;
};

// Space, sign, digits: the longest number image.
using number_image_t = text_t<1 + 1 + 19>;

// One space followed by the decimal digits of `value`, without leading zeros
// (1 gives " 1"); a negative value, which no caller passes, keeps its sign.
[[nodiscard]] constexpr number_image_t number_image(std::int64_t value) noexcept {
  char digits[19];
  std::size_t n = 0;
  // Work on the negative side so that the most negative value has a magnitude.
  std::int64_t rest = value < 0 ? value : -value;
  do {
    digits[n++] = static_cast<char>('0' - rest % 10);
    rest /= 10;
  } while (rest != 0);
  number_image_t image;
  image.append(value < 0 ? " -" : " ");
  while (n > 0) image.append(std::string_view(&digits[--n], 1));
  return image;
}

namespace detail {
template <class T>
struct piece_capacity;
template <std::size_t N>
struct piece_capacity<char[N]> {  // a string literal, without its terminator
  static constexpr std::size_t value = N - 1;
};
template <std::size_t N>
struct piece_capacity<std::array<char, N>> {
  static constexpr std::size_t value = N;
};
template <std::size_t N>
struct piece_capacity<text_t<N>> {
  static constexpr std::size_t value = N;
};
template <class T>
inline constexpr std::size_t piece_capacity_v = piece_capacity<std::remove_cvref_t<T>>::value;

template <class T>
constexpr std::string_view as_view(const T& piece) noexcept {
  if constexpr (std::is_array_v<T>) {
    return std::string_view(piece, sizeof piece - 1);
  } else {
    return std::string_view(piece.data(), piece.size());
  }
}
template <std::size_t N>
constexpr std::string_view as_view(const text_t<N>& piece) noexcept {
  return piece.view();
}
}  // namespace detail

// Joins pieces (string literals, std::array<char, N>, text_t) end to end into
// one text, in space sized from the pieces' largest sizes.
template <class... Pieces>
[[nodiscard]] constexpr auto join(const Pieces&... pieces) noexcept {
  text_t<(detail::piece_capacity_v<Pieces> + ... + 0)> joined;
  (joined.append(detail::as_view(pieces)), ...);
  return joined;
}

}  // namespace railroad::output
