// railroad-view itself on a pseudo-terminal the test holds: the alternate
// screen is left on every way out (the end of the input, q, a key after the
// end, SIGINT from Ctrl-C, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT from Ctrl-\,
// SIGABRT, a bad line) with the terminal's modes put back, a bad line
// is reported after the terminal is restored, NO_COLOR turns colour off, and
// standard output that is not a terminal is refused. Every wait is bounded by
// a deadline and ordered by what the program has written, not by sleeps.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "concurrency/sanitizers.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// xterm's strings for entering and leaving the alternate screen.
const std::string enter_alternate = "\x1b[?1049h";
const std::string leave_alternate = "\x1b[?1049l";

std::string fixture() {
  std::ifstream in(RAILROAD_FIXTURES "/first-51-s.table");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> fixture_lines() {
  std::istringstream in(fixture());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

struct run_options_t {
  std::vector<std::string> args;
  std::string input;
  bool keep_input_open = false;  // the writer goes on (silently) until close_input()
  bool terminal_stdout = true;   // else standard output is a pipe
  std::vector<std::string> env = {"TERM=xterm"};
  bool stderr_pipe = false;  // standard error on a pipe of its own, not the terminal
};

// railroad-view on a pseudo-terminal of 24 x 80 that is its controlling
// terminal; standard error on the same terminal, so that what it writes
// there falls in order with what it draws.
class view_process_t {
 public:
  explicit view_process_t(const run_options_t& o) {
    int input[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    int out_pipe[2] = {-1, -1};
    if (!o.terminal_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    int err_pipe[2] = {-1, -1};
    if (o.stderr_pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv_text = {RAILROAD_VIEW_TOOL};
    argv_text.insert(argv_text.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = o.env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const rlimit no_core{0, 0};  // SIGQUIT and SIGABRT would dump core
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (::getppid() != test) ::_exit(125);
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(o.terminal_stdout ? slave : out_pipe[1], STDOUT_FILENO);
      ::dup2(o.stderr_pipe ? err_pipe[1] : slave, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(slave);
    ::close(input[0]);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    err_ = err_pipe[0];
    input_ = input[1];
    write_input(o.input);
    if (!o.keep_input_open) close_input();
  }
  view_process_t(const view_process_t&) = delete;
  view_process_t& operator=(const view_process_t&) = delete;
  ~view_process_t() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    close_input();
    if (master_ >= 0) ::close(master_);
    if (err_ >= 0) ::close(err_);
  }

  [[nodiscard]] bool started() const { return pid_ > 0 && master_ >= 0; }

  void write_input(const std::string& text) const {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void type(const std::string& keys) const {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    (void)n;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The terminal's modes now (the pseudo-terminal's, read through its master).
  [[nodiscard]] std::optional<termios> modes() const {
    termios t{};
    if (::tcgetattr(master_, &t) != 0) return std::nullopt;
    return t;
  }
  // The terminal takes a new size; the kernel tells the program by SIGWINCH.
  void resize(unsigned short rows, unsigned short cols) const {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  // How much the terminal has shown so far: wait_for() can look past it.
  [[nodiscard]] std::size_t mark() const { return output_.size(); }

  // Reads the terminal until it has shown `text` (after `from`); false at
  // the deadline.
  bool wait_for(const std::string& text, std::size_t from = 0,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = clock_type::now() + limit;
    while (output_.find(text, from) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // The wait status once the program has ended (reading the terminal until
  // then); nothing at the deadline. `again`, if given, is called every two
  // seconds while the program runs on.
  std::optional<int> wait_end(std::chrono::seconds limit = std::chrono::seconds(20),
                              const std::function<void()>& again = nullptr) {
    const auto deadline = clock_type::now() + limit;
    auto next_again = clock_type::now() + std::chrono::seconds(2);
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (again && clock_type::now() >= next_again) {
        again();
        next_again = clock_type::now() + std::chrono::seconds(2);
      }
      if (!read_some(deadline) && clock_type::now() >= deadline) return std::nullopt;
    }
    // What is left on the terminal.
    while (read_some(clock_type::now() + std::chrono::milliseconds(200))) {
    }
    return status_;
  }

  [[nodiscard]] const std::string& output() const { return output_; }
  // Standard error on its pipe, once the program has ended.
  [[nodiscard]] std::string error_output() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; err_ >= 0 && (n = ::read(err_, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  // False at the deadline or once the terminal has nothing more to give.
  bool read_some(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    // At most 50 ms at a time, so that wait_end() also sees the program end.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    if (r <= 0) return r == 0 && clock_type::now() < deadline && !status_;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      if (status_) return false;
      std::this_thread::yield();
      return clock_type::now() < deadline;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int input_ = -1;
  int err_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// The alternate screen was entered and, after the last time, left.
void expect_restored(const std::string& output) {
  const auto entered = output.rfind(enter_alternate);
  ASSERT_NE(entered, std::string::npos) << "never used the alternate screen";
  EXPECT_NE(output.find(leave_alternate, entered), std::string::npos)
      << "the alternate screen was not left";
}

TEST(ViewTerminal, EndOfInputWithExitAtEndLeavesTheAlternateScreen) {
  view_process_t view({{"--speed", "0", "--exit-at-end"}, fixture()});
  ASSERT_TRUE(view.started());
  const auto status = view.wait_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_restored(view.output());
  // The final state was drawn: the last call, VENEZIA at 48 s.
  EXPECT_NE(view.output().find("48 s VENEZIA"), std::string::npos);
}

TEST(ViewTerminal, TheLastPictureStaysUntilAKeyIsPressed) {
  view_process_t view({{"--speed", "0"}, fixture()});
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(view.wait_for("press a key"));
  view.type("x");
  const auto status = view.wait_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_restored(view.output());
}

// Without --speed a file is shown as it comes, at once: the title says the
// input is over and how to play it back, not "live".
TEST(ViewTerminal, AFileReadWithoutSpeedSaysEndOfInputAndSuggestsSpeed) {
  view_process_t view({{}, fixture()});
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(view.wait_for("at once: try --speed 20  |  end of input: press a key"))
      << view.output();
  view.type("x");
  const auto status = view.wait_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_restored(view.output());
}

TEST(ViewTerminal, QLeavesWhileTheTableIsStillComing) {
  view_process_t view({{}, fixture(), /*keep_input_open=*/true});
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(view.wait_for("q quits"));
  view.type("q");
  const auto status = view.wait_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_restored(view.output());
}

TEST(ViewTerminal, AResizedTerminalIsDrawnAgainAtItsNewSize) {
  view_process_t view({{"--speed", "0"}, fixture()});
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(view.wait_for("press a key"));
  auto mark = view.mark();
  view.resize(15, 50);
  ASSERT_TRUE(view.wait_for("railroad-view needs 60x20", mark)) << view.output().substr(mark);
  EXPECT_NE(view.output().find("too small: 50x15", mark), std::string::npos);
  mark = view.mark();
  view.resize(30, 100);
  // The whole picture again, its title bar now 100 columns wide.
  ASSERT_TRUE(view.wait_for("last call: 48 s VENEZIA", mark)) << view.output().substr(mark);
  ASSERT_TRUE(view.wait_for("press a key", mark));
  view.type("q");
  const auto status = view.wait_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_restored(view.output());
}

TEST(ViewTerminal, SignalsEndTheViewByThatSignalWithTheTerminalRestored) {
  struct case_t {
    int signal;
    bool by_key;  // its key typed on the terminal (Ctrl-C, Ctrl-\) rather than kill(2)
  };
  // SIGQUIT is Ctrl-\ typed, SIGABRT what a failed assertion raises: restored
  // in its handler, since it cannot wait for the main loop.
  const termios cooked = [] {
    int master = -1;
    int slave = -1;
    termios t{};
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
      ::tcgetattr(master, &t);
      ::close(master);
      ::close(slave);
    }
    return t;
  }();
  ASSERT_NE(cooked.c_lflag & ICANON, 0U);
  for (const case_t c :
       {case_t{SIGINT, true}, case_t{SIGTERM, false}, case_t{SIGHUP, false}, case_t{SIGPIPE, false},
        case_t{SIGQUIT, true}, case_t{SIGQUIT, false}, case_t{SIGABRT, false}}) {
    SCOPED_TRACE(strsignal(c.signal));
    view_process_t view({{"--speed", "1"}, fixture(), /*keep_input_open=*/true});
    ASSERT_TRUE(view.started());
    ASSERT_TRUE(view.wait_for("q quits"));
    const auto raw = view.modes();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->c_lflag & (ICANON | ECHO), 0U) << "the view changed the modes";
    const auto send = [&] {
      if (c.by_key) {
        view.type(c.signal == SIGINT ? "\x03" : "\x1c");
      } else {
        view.signal(c.signal);
      }
    };
    send();
#if defined(RAILROAD_TSAN)
    // ThreadSanitizer defers a signal's handler to the program's next call
    // that it intercepts, and on a loaded machine now and then never runs
    // it (the view polls on, its pending set empty): sent again then. Every
    // other build gets the signal once.
    const auto status = view.wait_end(std::chrono::seconds(20), send);
#else
    const auto status = view.wait_end();
#endif
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
    expect_restored(view.output());
    // The modes of a fresh pseudo-terminal, as before the view took it.
    const auto after = view.modes();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->c_lflag, cooked.c_lflag);
    EXPECT_EQ(after->c_iflag, cooked.c_iflag);
    EXPECT_EQ(after->c_oflag, cooked.c_oflag);
  }
}

// At x0.0001 the line stamped 1000 s is due in about four months of wall
// time: the view waits for it (poll's timeout clamped, never a double out of
// int's range) and still answers keys at once.
TEST(ViewTerminal, ALineDueMonthsAheadIsWaitedForAndQStillLeaves) {
  auto lines = fixture_lines();
  lines.resize(11);  // the headers, the traveler lines and the call at 0 s
  lines.push_back("   1000 VICENZA   [ 1 6 ]      |");
  view_process_t view({{"--speed", "0.0001"}, join(lines), /*keep_input_open=*/true});
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(view.wait_for("x0.0001"));
  ASSERT_TRUE(view.wait_for("last call: 0 s VERONA"));
  view.type("q");
  const auto status = view.wait_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_restored(view.output());
}

TEST(ViewTerminal, BadLinesAreReportedAfterTheTerminalIsRestored) {
  const auto good = fixture_lines();
  auto with = [&](std::size_t line, const std::string& text) {
    auto lines = good;
    lines[line - 1] = text;
    return join(lines);
  };
  struct case_t {
    std::string name;
    std::string input;
    std::string says;  // the start of the message
  };
  const std::vector<case_t> cases = {
      {"other text", with(12, "hello"), "railroad-view: line 12: "},
      {"torn line", with(12, good[11].substr(0, 15) + good[12]), "railroad-view: line 12: "},
      {"wrong width", with(16, good[15] + "  "), "railroad-view: line 16: "},
      {"stamps going backwards", with(16, "      9" + good[15].substr(7)),
       "railroad-view: line 16: "},
      {"boarding from nowhere", with(12, "      3 VICENZA   [ 1 5 ]      |"),
       "railroad-view: line 12: "},
      {"empty input", "", "railroad-view: line 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_process_t view({{"--speed", "0"}, c.input});
    ASSERT_TRUE(view.started());
    const auto status = view.wait_end();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const auto& out = view.output();
    expect_restored(out);
    const auto left = out.rfind(leave_alternate);
    const auto message = out.find(c.says);
    ASSERT_NE(message, std::string::npos) << out;
    EXPECT_GT(message, left) << "reported before the terminal was restored";
    // One line, and nothing drawn after it.
    const auto end = out.find('\n', message);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.find('\x1b', message), std::string::npos);
    EXPECT_EQ(out.find_first_not_of("\r\n", end), std::string::npos);

    // And it is standard error that carries it, alone.
    run_options_t apart{{"--speed", "0"}, c.input};
    apart.stderr_pipe = true;
    view_process_t again(apart);
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(again.wait_end());
    const std::string error = again.error_output();
    EXPECT_EQ(error.rfind(c.says, 0), 0U) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
    EXPECT_EQ(again.output().find("railroad-view: line"), std::string::npos);
  }
}

TEST(ViewTerminal, NoColorTurnsColourOff) {
  // xterm-256color's colour pairs are set with these sequences.
  auto coloured = [](const std::string& output) {
    return output.find("\x1b[48;5;") != std::string::npos ||
           output.find("\x1b[38;5;") != std::string::npos;
  };
  for (const bool no_color : {false, true}) {
    std::vector<std::string> env = {"TERM=xterm-256color"};
    if (no_color) env.emplace_back("NO_COLOR=1");
    view_process_t view({{"--speed", "0", "--exit-at-end"}, fixture(), false, true, env});
    ASSERT_TRUE(view.started());
    const auto status = view.wait_end();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(coloured(view.output()), !no_color) << "NO_COLOR " << no_color;
  }
}

TEST(ViewTerminal, StandardOutputThatIsNotATerminalIsRefused) {
  view_process_t view({{}, fixture(), false, /*terminal_stdout=*/false});
  ASSERT_TRUE(view.started());
  const auto status = view.wait_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
  const auto& out = view.output();
  EXPECT_EQ(out.find(enter_alternate), std::string::npos);
  EXPECT_EQ(out.rfind("railroad-view: ", 0), 0U) << out;
  EXPECT_NE(out.find("railroad-graph"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line
}

TEST(ViewTerminal, HelpVersionAndBadArguments) {
  struct case_t {
    std::vector<std::string> args;
    int status;
    std::string starts;
  };
  const std::vector<case_t> cases = {
      {{"--help"}, 0, "usage: railroad-view"},
      {{"--version"}, 0, "railroad-view (railroad) "},
      {{"--speed", "fast"}, 2, "railroad-view: --speed 'fast'"},
      {{"--bogus"}, 2, "railroad-view: unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    view_process_t view({c.args, ""});
    ASSERT_TRUE(view.started());
    const auto status = view.wait_end();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
    EXPECT_EQ(view.output().rfind(c.starts, 0), 0U) << view.output();
    EXPECT_EQ(view.output().find(enter_alternate), std::string::npos);
    EXPECT_EQ(view.output().find("build/"), std::string::npos) << view.output();
    if (c.status == 2) {
      EXPECT_NE(view.output().find("\r\nusage: railroad-view"), std::string::npos);
    }
  }
}

}  // namespace
