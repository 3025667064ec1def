// Text output from many threads at once: only whole lines come out, none is
// lost, and each thread's lines keep their order, both through a line sink and
// through a real pipe on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "output/text_output.hpp"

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

}  // namespace
}  // namespace railroad::output
