#include "view/terminal.hpp"

#include <curses.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "railroad.hpp"

namespace railroad::view {
namespace {

std::array<int, 2> signal_pipe = {-1, -1};

// What an abort (a failed assertion, or SIGABRT sent) writes to put the
// terminal back, since it cannot return to the main loop: the terminal's own
// strings for leaving the alternate screen and showing the cursor, made when
// the terminal is taken, and the modes from before it was taken.
std::array<char, 512> emergency_text{};
std::size_t emergency_size = 0;
termios emergency_modes{};
volatile std::sig_atomic_t emergency_armed = 0;

// The pipe does not block, so when it is full the byte is dropped and the program does not hang.
// errno is put back because the interrupted code may be about to read it.
extern "C" void on_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  const ssize_t n = ::write(signal_pipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

// SIGABRT is handled apart (on_abort).
constexpr std::array<int, 6> caught = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGWINCH};

// Only async-signal-safe calls: write, tcsetattr, sigaction, raise.
extern "C" void on_abort(int signal) {
  if (emergency_armed != 0) {
    emergency_armed = 0;
    for (std::size_t done = 0; done < emergency_size;) {
      const ssize_t n = ::write(STDOUT_FILENO, emergency_text.data() + done, emergency_size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::tcsetattr(STDOUT_FILENO, TCSANOW, &emergency_modes);
  }
  // Ends by the signal once this returns: it is blocked while handled.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  std::raise(signal);
}

// Appends the terminal's string `name` (from its terminfo entry), without
// its padding ("$<5>"), to the emergency text.
void add_emergency(const char* name) {
  const char* text = tigetstr(name);
  if (text == nullptr || text == reinterpret_cast<char*>(-1)) return;  // NOLINT
  for (const char* c = text; *c != '\0'; ++c) {
    if (c[0] == '$' && c[1] == '<') {
      while (*c != '\0' && *c != '>') ++c;
      if (*c == '\0') break;
      continue;
    }
    if (emergency_size < emergency_text.size()) emergency_text[emergency_size++] = *c;
  }
}

SCREEN* as_screen(void* p) { return static_cast<SCREEN*>(p); }
FILE* as_file(void* p) { return static_cast<FILE*>(p); }

chtype attributes(const cell_t& cell, bool colour) {
  chtype a = A_NORMAL;
  if ((cell.style & bold) != 0) a |= A_BOLD;
  if ((cell.style & reverse) != 0) a |= A_REVERSE;
  if ((cell.style & dim) != 0) a |= A_DIM;
  if (colour && cell.traveler != 0) a |= static_cast<chtype>(COLOR_PAIR(cell.traveler));
  return a;
}

}  // namespace

void catch_signals() {
  if (signal_pipe[0] >= 0) return;
  if (::pipe2(signal_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    throw terminal_error_t("cannot make a pipe for signals");
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal wakes the poll
  for (const int s : caught) sigaction(s, &action, nullptr);
  struct sigaction abort_action {};
  abort_action.sa_handler = on_abort;
  sigemptyset(&abort_action.sa_mask);
  abort_action.sa_flags = 0;
  sigaction(SIGABRT, &abort_action, nullptr);
}

int signal_fd() noexcept { return signal_pipe[0]; }

std::vector<int> caught_signals() {
  std::vector<int> signals;
  unsigned char byte = 0;
  while (::read(signal_pipe[0], &byte, 1) == 1) signals.push_back(byte);
  return signals;
}

void die_of(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // A blocked signal would only stay pending. If raise() returns after all, the exit status takes
  // the shell's form, 130 for SIGINT.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);
}

terminal_t::terminal_t(bool colour) {
  // Keys come from the terminal drawn on: standard input carries the table.
  std::array<char, 256> name{};
  key_fd_ = ::ttyname_r(STDOUT_FILENO, name.data(), name.size()) == 0
                ? ::open(name.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY)
                : -1;
  if (key_fd_ < 0) throw terminal_error_t("cannot open the terminal for keys");
  FILE* keys = ::fdopen(key_fd_, "r");
  if (keys == nullptr) {
    ::close(key_fd_);
    throw terminal_error_t("cannot open the terminal for keys");
  }
  keys_ = keys;
  const bool have_modes = ::tcgetattr(STDOUT_FILENO, &emergency_modes) == 0;
  SCREEN* screen = newterm(nullptr, stdout, keys);
  if (screen == nullptr) {
    std::fclose(keys);
    // The view is one thread, so nothing changes the environment meanwhile.
    const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe)
    throw terminal_error_t(std::string("cannot use the terminal (TERM=") +
                           (term != nullptr ? term : "") + ")");
  }
  screen_ = screen;
  open_ = true;
  set_term(screen);
  cbreak();  // Ctrl-C still sends SIGINT
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  leaveok(stdscr, TRUE);
  curs_set(0);
  emergency_size = 0;
  for (const char* cap : {"sgr0", "rmkx", "cnorm", "rmcup"}) add_emergency(cap);
  emergency_armed = have_modes ? 1 : 0;
  // COLORS is known once start_color() has run.
  if (colour && has_colors() && start_color() == OK && COLORS >= 8) {
    use_default_colors();
    colour_ = true;
    const int white = COLORS >= 256 ? 231 : COLOR_WHITE;
    const int black = COLORS >= 256 ? 16 : COLOR_BLACK;
    for (int n = 1; n <= population; ++n) {
      const auto& tint = table::traveler_colour(n);
      const int back = terminal_colour(n, COLORS);
      const int fore = dark_text_on(tint) ? black : white;
      init_pair(static_cast<short>(n), static_cast<short>(fore), static_cast<short>(back));
    }
  }
}

terminal_t::~terminal_t() { restore(); }

void terminal_t::restore() noexcept {
  if (!open_) return;
  open_ = false;
  emergency_armed = 0;
  curs_set(1);
  endwin();
  std::fflush(stdout);
  delscreen(as_screen(screen_));
  std::fclose(as_file(keys_));
}

std::optional<int> terminal_t::key() {
  const int k = wgetch(stdscr);
  if (k == ERR) return std::nullopt;
  return k == KEY_RESIZE ? resize_key : k;
}

void terminal_t::resized() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resizeterm(size.ws_row, size.ws_col);
  }
  // Makes the next show() repaint everything, since a resize can leave old text in odd places.
  wclear(stdscr);
}

int terminal_t::rows() const noexcept { return getmaxy(stdscr); }
int terminal_t::cols() const noexcept { return getmaxx(stdscr); }

// Not const: it changes the screen this object stands for.
// NOLINTNEXTLINE(readability-make-member-function-const)
void terminal_t::show(const canvas_t& canvas) {
  for (int row = 0; row < canvas.rows() && row < rows(); ++row) {
    for (int col = 0; col < canvas.cols() && col < cols(); ++col) {
      const cell_t& cell = canvas.at(row, col);
      // The last cell of the screen would scroll it on some terminals.
      if (row == rows() - 1 && col == cols() - 1) continue;
      // Through unsigned char, so a byte above 127 does not extend its sign into the attribute
      // bits.
      mvaddch(row, col,
              static_cast<chtype>(static_cast<unsigned char>(cell.ch)) | attributes(cell, colour_));
    }
  }
  wnoutrefresh(stdscr);
  doupdate();
}

}  // namespace railroad::view
