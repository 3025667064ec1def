// Text output from many threads at once: only whole lines come out, none is
// lost, and each thread's lines keep their order, both through a line sink and
// through a real pipe on standard output; and a file that fills up while two
// threads write to it ends in a whole line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "concurrency/sanitizers.hpp"
#include "output/text_output.hpp"

#if defined(RAILROAD_TSAN)
// ThreadSanitizer sleeps a second in every process that ends, by default, to
// catch races at exit; a filling trial ends a child process each time.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

namespace railroad::output {
namespace {

constexpr int writers = 8;
constexpr int lines_each = 400;
constexpr std::size_t longest_filler = 180;

std::size_t filler_size(int seq) { return static_cast<std::size_t>(seq) % longest_filler; }

// Writes this thread's lines in pieces: "w <t> # <seq> " and a filler ending
// the line. Leaves one piece unended at the end, which must never appear.
void write_lines(int t) {
  static const std::string filler(longest_filler, 'x');
  for (int seq = 0; seq < lines_each; ++seq) {
    write_text("w");
    write_text(number_image(t));
    write_text(" #");
    write_text(number_image(seq));
    write_text(" ");
    write_line(std::string_view(filler).substr(0, filler_size(seq)));
  }
  write_text("never ended");
}

void run_writers() {
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) threads.emplace_back(write_lines, t);
  for (auto& th : threads) th.join();
}

// Checks every line and that each writer's lines all came, in order. Gives
// the faults found, empty if none.
std::string check(const std::vector<std::string>& lines) {
  std::ostringstream faults;
  std::vector<int> next(writers, 0);
  for (const std::string& line : lines) {
    int t = -1;
    int seq = -1;
    int used = 0;
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1 ||
        std::sscanf(line.c_str(), "w %d # %d%n", &t, &seq, &used) != 2 || t < 0 || t >= writers ||
        line[static_cast<std::size_t>(used)] != ' ' ||
        line.size() != static_cast<std::size_t>(used) + 1 + filler_size(seq) + 1 ||
        line.find_first_not_of('x', static_cast<std::size_t>(used) + 1) != line.size() - 1) {
      faults << "mangled line: [" << line << "]\n";
      continue;
    }
    if (seq != next[static_cast<std::size_t>(t)]) {
      faults << "writer " << t << ": line " << seq << " where " << next[static_cast<std::size_t>(t)]
             << " was due\n";
    }
    next[static_cast<std::size_t>(t)] = seq + 1;
  }
  for (int t = 0; t < writers; ++t) {
    if (next[static_cast<std::size_t>(t)] != lines_each) {
      faults << "writer " << t << " ended at line " << next[static_cast<std::size_t>(t)] << "\n";
    }
  }
  return faults.str();
}

std::mutex captured_mutex;
std::vector<std::string> captured;

void capture(std::string_view line) noexcept {
  const std::lock_guard lock(captured_mutex);
  captured.emplace_back(line);
}

TEST(TextOutput, ManyWritersGiveWholeLinesThroughTheSink) {
  captured.clear();
  use_line_sink(capture);
  run_writers();
  use_line_sink(write_to_stdout);
  EXPECT_EQ(captured.size(), std::size_t{writers * lines_each});
  EXPECT_EQ(check(captured), "");
}

TEST(TextOutput, ManyWritersGiveWholeLinesOnAPipe) {
  std::fflush(stdout);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);

  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  });
  // From here until standard output is back, nothing else may write to it.
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
  run_writers();
  ::dup2(saved_stdout, STDOUT_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved_stdout);
  reader.join();
  ::close(ends[0]);

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    const std::size_t stop = end == std::string::npos ? received.size() : end + 1;
    lines.push_back(received.substr(start, stop - start));
    start = stop;
  }
  EXPECT_EQ(lines.size(), std::size_t{writers * lines_each});
  EXPECT_EQ(check(lines), "");
}

// Two writers, like the train and the traveler holding the printer, write
// lines of one length to a regular file until it reaches its size limit
// (RLIMIT_FSIZE, SIGXFSZ ignored): one's line is cut short by the limit while
// the other's finds no room at all. Each trial runs in a child process, which
// the failure ends; the file is shared with it, offset included, as a shell
// shares a file with the commands it runs.
constexpr std::size_t filling_line = 33;  // end of line included

struct filling_case_t {
  const char* name;
  std::size_t limit;  // the file's size limit, in bytes
};

// Writes writer `t`'s lines, "f <t> # <seq> x...x", in two pieces, from the
// moment both writers are ready until the process ends.
void write_filling_lines(int t, std::atomic<int>& ready) {
  static constexpr std::string_view filler = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  static_assert(filler.size() >= filling_line);
  ready.fetch_add(1);
  while (ready.load() < 2) {
  }
  for (int seq = 0; seq < 100'000; ++seq) {
    const auto head = join("f", number_image(t), " #", number_image(seq), " ");
    write_text(head);
    write_line(filler.substr(0, filling_line - 1 - head.size()));
  }
}

[[noreturn]] void run_filling_child(int out, int err, std::size_t limit) {
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(125);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit size{};
  if (::getrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(125);
  size.rlim_cur = limit;
  if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(125);
  std::atomic<int> ready{0};
  std::thread a(write_filling_lines, 1, std::ref(ready));
  std::thread b(write_filling_lines, 2, std::ref(ready));
  a.join();
  b.join();
  ::_exit(0);  // the limit was never met
}

std::string contents(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// Runs one trial on the file `out`; gives its faults, empty if none.
std::string filling_trial(int out, std::size_t limit) {
  int err[2];  // a pipe, which the size limit does not touch
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0 || ::pipe(err) != 0) {
    return "cannot set up the trial";
  }
  const pid_t child = ::fork();
  if (child < 0) return "cannot fork";
  if (child == 0) {
    ::close(err[0]);
    run_filling_child(out, err[1], limit);
  }
  ::close(err[1]);
  // The message fits the pipe: read once the child has ended, so that writing
  // it wakes nobody and the failing writer ends as fast as it can (a reader
  // to wake made the old fault much rarer).
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "cannot wait";
  }
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(err[0]);

  std::ostringstream faults;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) faults << "status " << status << "; ";
  if (said != "railroad: write error: File too large\n") faults << "said [" << said << "]; ";
  const std::string text = contents(out);
  if (!text.empty() && text.back() != '\n') faults << "ends in a part-line; ";
  // Every line that fits is there, whole, each writer's in order; nothing
  // lies past the last of them.
  const std::size_t whole = limit / filling_line * filling_line;
  if (text.size() != whole) faults << text.size() << " bytes where " << whole << " fit; ";
  int next[3] = {0, 0, 0};
  for (std::size_t at = 0; at + filling_line <= text.size(); at += filling_line) {
    const std::string line = text.substr(at, filling_line);
    int t = 0;
    int seq = -1;
    if (std::sscanf(line.c_str(), "f %d # %d ", &t, &seq) != 2 || (t != 1 && t != 2) ||
        line.find('\n') != filling_line - 1 || seq != next[t]++) {
      faults << "mangled line at " << at << ": [" << line << "]; ";
      break;
    }
  }
  // Whoever writes to the file next writes at its end, not past a hole.
  const off_t offset = ::lseek(out, 0, SEEK_CUR);
  if (offset != static_cast<off_t>(text.size())) faults << "offset " << offset << "; ";
  return faults.str();
}

int temporary_file() {
  std::string path = ::testing::TempDir() + "railroad-filling-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

TEST(TextOutput, FillingFileEndsInAWholeLineWithTwoWriters) {
  constexpr std::size_t n = 60;  // whole lines before the limit
  const filling_case_t cases[] = {
      {"limit at a line boundary", n * filling_line},
      {"limit one byte into a line", n * filling_line + 1},
      {"limit in the middle of a line", n * filling_line + filling_line / 2},
      {"limit one byte before a line's end", n * filling_line + filling_line - 1},
      {"limit inside the first line", filling_line / 2},
      {"limit at the first line's end", filling_line},
  };
  // Before a line's whole write was one critical section, three to nine of a
  // thousand trials with the limit inside a line ended in a part-line on the
  // machine of this test (one in forty in a quieter moment), and every such
  // trial left the offset past the end of the file.
  constexpr int trials = 250;
  const int out = temporary_file();
  ASSERT_GE(out, 0);
  std::fflush(stdout);  // nothing buffered is written twice by the children
  std::fflush(stderr);
  for (const filling_case_t& c : cases) {
    int faulty = 0;
    std::string first;
    for (int trial = 0; trial < trials; ++trial) {
      const std::string faults = filling_trial(out, c.limit);
      if (!faults.empty() && faulty++ == 0) first = faults;
    }
    EXPECT_EQ(faulty, 0) << c.name << ": " << faulty << " of " << trials
                         << " trials went wrong, the first: " << first;
  }
  ::close(out);
}

}  // namespace
}  // namespace railroad::output
