// The terminal on standard output, through ncurses: the alternate screen while
// a terminal_t lives, keys read one at a time without blocking, the picture
// shown from a canvas, and the signals that end or resize the view turned
// into bytes on a pipe that the main loop polls.
#pragma once

#include <optional>
#include <stdexcept>
#include <vector>

#include "view/canvas.hpp"
#include "view/colours.hpp"

namespace railroad::view {

class terminal_error_t : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Catches SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT and SIGWINCH: each
// writes its number to a pipe, for the main loop. SIGABRT (a failed
// assertion, or sent) cannot wait for the main loop: its handler writes the
// terminal's own strings for leaving the alternate screen and showing the
// cursor, puts back the modes from before the terminal_t was made, and ends
// the process by SIGABRT. Call once, before a terminal_t is made, so that
// ncurses leaves these signals to the view. SIGKILL and SIGSTOP cannot be
// caught, and faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) are left to their
// default action: after those, `reset` repairs the terminal.
void catch_signals();
// The pipe's reading end, to poll.
[[nodiscard]] int signal_fd() noexcept;
// The signals caught since the last call, in order; does not block.
[[nodiscard]] std::vector<int> caught_signals();
// Ends the process by `signal` with its default action, as if it had not
// been caught (the terminal must be restored first).
[[noreturn]] void die_of(int signal);

class terminal_t {
 public:
  // Takes the terminal of standard output. Throws terminal_error_t when it
  // cannot (no terminal description for TERM, say). The travelers' colours
  // are used when `colour` and the terminal has eight colours or more.
  explicit terminal_t(bool colour);
  ~terminal_t();
  terminal_t(const terminal_t&) = delete;
  terminal_t& operator=(const terminal_t&) = delete;

  // Back to the normal screen, cursor and modes; idempotent, and the
  // destructor does it too.
  void restore() noexcept;

  // The descriptor keys arrive on, to poll.
  [[nodiscard]] int key_fd() const noexcept { return key_fd_; }
  // What key() gives when ncurses reports a new size it has already taken.
  static constexpr int resize_key = -2;
  // The next key pressed, or nothing; does not block.
  [[nodiscard]] std::optional<int> key();
  // Takes the terminal's new size (after SIGWINCH).
  void resized();
  [[nodiscard]] int rows() const noexcept;
  [[nodiscard]] int cols() const noexcept;
  // Shows `canvas`, which has rows() x cols() cells.
  void show(const canvas_t& canvas);

 private:
  void* screen_ = nullptr;  // ncurses SCREEN*, kept out of this header
  void* keys_ = nullptr;    // FILE* of the terminal, read for keys
  int key_fd_ = -1;
  bool colour_ = false;
  bool open_ = false;
};

}  // namespace railroad::view
