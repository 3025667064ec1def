// The real railroad binary under the faults a console program meets: its
// reader going away, failing writes, a slow reader, suspension, interruption
// and signals it does not handle. The table stays correct and nothing is lost
// silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "output/text_output.hpp"
#include "support/railroad_process.hpp"
#include "support/table.hpp"
#include "support/table_reader.hpp"

namespace {

using namespace std::chrono_literals;
using railroad::testing::after;
using railroad::testing::first_trips;
using railroad::testing::header_1;
using railroad::testing::header_2;
using railroad::testing::is_table_line;
using railroad::testing::launch_t;
using railroad::testing::output_to_t;
using railroad::testing::railroad_process_t;
using railroad::testing::read_through_call;
using railroad::testing::sorted_trips;
using railroad::testing::stamp_of;
using railroad::testing::status_line;

// Bytes of the table up to and including the first call at VERONA: the two
// header lines, eight traveler lines and one status line.
constexpr int head_bytes = 53 + 58 + 8 * 58;
constexpr int first_call_bytes = head_bytes + 33;

void expect_whole_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_TRUE(is_table_line(line)) << '"' << line << '"';
}

// Splits `text` into lines; a last line without its end is kept as it is.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t eol = text.find('\n', begin);
    const std::size_t end = eol == std::string::npos ? text.size() : eol + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

// The table's first lines through the call at VERONA, stamped as timetabled.
void expect_start_of_table(const std::vector<std::string>& lines) {
  ASSERT_GE(lines.size(), 11U);
  EXPECT_EQ(lines[0], header_1);
  EXPECT_EQ(lines[1], header_2);
  EXPECT_EQ(sorted_trips(lines), first_trips);
  EXPECT_EQ(lines[10], status_line(0, "VERONA ", ""));
}

// --- The reader goes away -------------------------------------------------

struct reader_gone_t {
  const char* name;
  std::size_t lines_read;  // before the reader goes
  bool sigpipe_ignored;
};
void PrintTo(const reader_gone_t& c, std::ostream* os) { *os << c.name; }

class ReaderGone : public ::testing::TestWithParam<reader_gone_t> {};

TEST_P(ReaderGone, EndsQuietlyAtTheNextLine) {
  const reader_gone_t& c = GetParam();
  launch_t how;
  if (c.sigpipe_ignored) how.ignored_signals = {SIGPIPE};
  railroad_process_t railroad(RAILROAD_BINARY, how);
  ASSERT_TRUE(railroad.started());
  for (std::size_t i = 0; i < c.lines_read; ++i) {
    ASSERT_TRUE(railroad.next_line(after(10s)))
        << i << " lines, and the program " << railroad.state();
  }
  railroad.close_output();

  // Its next line is due at most 3.1 s later.
  const auto status = railroad.wait_end(after(10s));
  ASSERT_TRUE(status) << "still running with nobody reading";
  if (c.sigpipe_ignored) {
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
  } else {
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
  }
  EXPECT_EQ(railroad.error_text(after(5s)), "");
}

// After 5 lines the reader goes during the start-up burst, like `head -5`;
// after 11, while the train travels to VICENZA.
INSTANTIATE_TEST_SUITE_P(Faults, ReaderGone,
                         ::testing::Values(reader_gone_t{"Head5", 5, false},
                                           reader_gone_t{"Head5SigpipeIgnored", 5, true},
                                           reader_gone_t{"AtVicenza", 11, false},
                                           reader_gone_t{"AtVicenzaSigpipeIgnored", 11, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- A write fails for another reason -------------------------------------

struct write_fails_t {
  const char* name;
  output_to_t output;
  const char* message;
};
void PrintTo(const write_fails_t& c, std::ostream* os) { *os << c.name; }

class WriteFails : public ::testing::TestWithParam<write_fails_t> {};

TEST_P(WriteFails, OneLineNamesTheFailureAndStatusIsOne) {
  const write_fails_t& c = GetParam();
  launch_t how;
  how.output = c.output;
  railroad_process_t railroad(RAILROAD_BINARY, how);
  ASSERT_TRUE(railroad.started());
  const auto status = railroad.wait_end(after(10s));
  ASSERT_TRUE(status) << "still running although nothing can be written";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(railroad.error_text(after(5s)), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFails,
    ::testing::Values(write_fails_t{"DevFull", output_to_t::dev_full,
                                    "railroad: write error: No space left on device\n"},
                      write_fails_t{"Closed", output_to_t::closed,
                                    "railroad: write error: Bad file descriptor\n"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WriteFailsDeathTest, ManyWritersAtOnceGiveOneMessage) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDOUT_FILENO);
        std::latch go(8);
        std::vector<std::thread> writers;
        for (int i = 0; i < 8; ++i) {
          writers.emplace_back([&go] {
            go.arrive_and_wait();
            railroad::output::write_to_stdout("a line\n");
          });
        }
        for (std::thread& w : writers) w.join();
      },
      ::testing::ExitedWithCode(1), "^railroad: write error: No space left on device\n$");
}

// The file takes the table through the call at VERONA: up to its end, or
// only part of its status line. Either way the file ends with that call's line
// whole or without it, never with part of a line.
class WriteFailsLater : public ::testing::TestWithParam<int> {};

TEST_P(WriteFailsLater, EndsAtTheFirstLineTheFileCannotTake) {
  launch_t how;
  how.output = output_to_t::file;
  how.file = ::testing::TempDir() + "railroad_faults_" + std::to_string(::getpid()) + ".txt";
  how.file_size_limit = static_cast<rlim_t>(GetParam());
  railroad_process_t railroad(RAILROAD_BINARY, how);
  ASSERT_TRUE(railroad.started());
  const auto status = railroad.wait_end(after(12s));  // VICENZA is due at 3.1 s
  ASSERT_TRUE(status) << "still running although the file is full";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(railroad.error_text(after(5s)), "railroad: write error: File too large\n");

  std::string text;
  if (std::FILE* f = std::fopen(how.file.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
  }
  std::remove(how.file.c_str());
  std::vector<std::string> lines = lines_of(text);
  expect_whole_lines(lines);
  if (GetParam() < first_call_bytes) {
    ASSERT_EQ(lines.size(), 10U);
    lines.push_back(status_line(0, "VERONA ", ""));  // the line the file could not take whole
  }
  ASSERT_EQ(lines.size(), 11U);
  expect_start_of_table(lines);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFailsLater,
                         ::testing::Values(first_call_bytes, first_call_bytes - 8),
                         [](const auto& test) {
                           return std::string(test.param == first_call_bytes ? "AtTheEndOfALine"
                                                                             : "WithinALine");
                         });

// --- A slow reader ----------------------------------------------------------

class SlowReader : public ::testing::TestWithParam<bool> {};

TEST_P(SlowReader, HoldsTheTrainUpLosesNothingAndTheTimetableResumes) {
  // A pipe of one page, already so full that the table fits only up to its
  // traveler lines: the train's status line at VERONA (due 0.1 s) has to wait
  // for the reader, who comes back only after VICENZA has fallen due (3.1 s).
  constexpr int pipe_size = 4096;
  constexpr int room = head_bytes + 15;  // less than a status line more
  static_assert(room < first_call_bytes);
  launch_t how;
  how.pipe_size = pipe_size;
  how.prefill = std::string(pipe_size - room - 1, '.') + "\n";
  how.nonblocking = GetParam();
  railroad_process_t railroad(RAILROAD_BINARY, how);
  ASSERT_TRUE(railroad.started());
  ASSERT_EQ(railroad.pipe_size(), pipe_size);

  const int held = pipe_size - room + head_bytes;
  const auto limit = after(10s);
  while (railroad.unread() < held && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(railroad.unread(), held) << "the lines before the call at VERONA";
  // The traveler lines were stamped 0, so the program's clock has passed
  // start_time: after this pause it is past 4.5 s, and VICENZA is overdue.
  std::this_thread::sleep_for(4500ms);
  ASSERT_TRUE(railroad.running());
  EXPECT_EQ(railroad.unread(), held) << "the status line at VERONA waits whole, or not at all";

  EXPECT_EQ(railroad.next_bytes(how.prefill.size(), after(5s)), how.prefill);
  std::vector<std::string> lines;
  ASSERT_TRUE(read_through_call(railroad, "PADOVA ", lines, after(12s)))
      << lines.size() << " lines, and the program " << railroad.state();
  ASSERT_EQ(lines.size(), 13U);
  expect_whole_lines(lines);
  expect_start_of_table(lines);
  // VICENZA is called as soon as the line at VERONA is out, late; PADOVA on time.
  EXPECT_GT(stamp_of(lines[11]), 3) << lines[11];
  EXPECT_EQ(lines[11], status_line(stamp_of(lines[11]), "VICENZA", " 1 6"));
  EXPECT_EQ(lines[12], status_line(10, "PADOVA ", " 1 2 6"));
}

INSTANTIATE_TEST_SUITE_P(Faults, SlowReader, ::testing::Values(false, true), [](const auto& test) {
  return std::string(test.param ? "NonBlockingOutput" : "BlockingOutput");
});

// --- Suspended and continued ------------------------------------------------

TEST(Suspended, OverdueCallsComeInOrderThenTheTimetableResumes) {
  railroad_process_t railroad(RAILROAD_BINARY, launch_t{});
  ASSERT_TRUE(railroad.started());
  std::vector<std::string> lines;
  ASSERT_TRUE(read_through_call(railroad, "VERONA ", lines, after(10s)))
      << lines.size() << " lines, and the program " << railroad.state();
  // Stopped after the call at VERONA (0.1 s) for longer than the legs to
  // VICENZA (3.1 s) and PADOVA (10.1 s): continued past 10.6 s.
  railroad.signal(SIGSTOP);
  ASSERT_TRUE(railroad.wait_stopped(after(10s)));
  std::this_thread::sleep_for(10500ms);
  railroad.signal(SIGCONT);

  ASSERT_TRUE(read_through_call(railroad, "MESTRE ", lines, after(12s)))
      << lines.size() << " lines, and the program " << railroad.state();
  ASSERT_EQ(lines.size(), 14U);
  expect_whole_lines(lines);
  expect_start_of_table(lines);
  // Both overdue calls, right after the continue, with its stamp.
  const int late = stamp_of(lines[11]);
  EXPECT_GE(late, 11);
  EXPECT_EQ(lines[11], status_line(late, "VICENZA", " 1 6"));
  EXPECT_GE(stamp_of(lines[12]), late);
  EXPECT_EQ(lines[12], status_line(stamp_of(lines[12]), "PADOVA ", " 1 2 6"));
  // MESTRE on its original due time, with two of the three from PADOVA.
  const std::vector<std::string> mestre = {status_line(14, "MESTRE ", " 1 3 5 6"),
                                           status_line(14, "MESTRE ", " 1 3 6 8"),
                                           status_line(14, "MESTRE ", " 1 5 6 8")};
  EXPECT_NE(std::find(mestre.begin(), mestre.end(), lines[13]), mestre.end()) << lines[13];
}

// --- Interrupted from outside -----------------------------------------------

struct interrupted_t {
  const char* name;
  int sig;
  std::size_t lines_read;  // before the signal
};
void PrintTo(const interrupted_t& c, std::ostream* os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<interrupted_t> {};

TEST_P(Interrupted, DiesOfTheSignalWithEveryLineWhole) {
  const interrupted_t& c = GetParam();
  railroad_process_t railroad(RAILROAD_BINARY, launch_t{});
  ASSERT_TRUE(railroad.started());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < c.lines_read; ++i) {
    auto line = railroad.next_line(after(10s));
    ASSERT_TRUE(line) << i << " lines, and the program " << railroad.state();
    lines.push_back(*line);
  }
  railroad.signal(c.sig);
  const auto status = railroad.wait_end(after(10s));
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), c.sig);

  const std::string rest = railroad.rest(after(5s));
  EXPECT_TRUE(rest.empty() || rest.back() == '\n') << "a partial last line";
  for (std::string& line : lines_of(rest)) lines.push_back(std::move(line));
  expect_whole_lines(lines);
  // The signal may fall between any two lines, even between the header lines.
  EXPECT_EQ(lines[0], header_1);
  if (lines.size() > 1) {
    EXPECT_EQ(lines[1], header_2);
  }
}

// After one line the signal comes while the first lines are being written;
// after 11, while the train travels to VICENZA.
INSTANTIATE_TEST_SUITE_P(Faults, Interrupted,
                         ::testing::Values(interrupted_t{"SigintAtStart", SIGINT, 1},
                                           interrupted_t{"SigtermAtStart", SIGTERM, 1},
                                           interrupted_t{"SigintOnTheWay", SIGINT, 11},
                                           interrupted_t{"SigtermOnTheWay", SIGTERM, 11}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Signals it does not handle ---------------------------------------------

TEST(UnhandledSignals, NeitherTearNorLoseALine) {
  railroad_process_t railroad(RAILROAD_BINARY, launch_t{});
  ASSERT_TRUE(railroad.started());
  // Signals whose default is to be ignored, from the start; once the train has
  // called at VERONA, also stops and continues, while it sleeps until its
  // next call and while it writes.
  std::atomic<bool> stops{false};
  std::atomic<bool> done{false};
  std::thread storm([&] {
    while (!done.load()) {
      for (const int sig : {SIGWINCH, SIGCHLD, SIGURG}) railroad.signal(sig);
      if (stops.load()) {
        railroad.signal(SIGSTOP);
        std::this_thread::sleep_for(1ms);
        railroad.signal(SIGCONT);
      }
      std::this_thread::sleep_for(1ms);
    }
    railroad.signal(SIGCONT);
  });
  std::vector<std::string> lines;
  const bool at_verona = read_through_call(railroad, "VERONA ", lines, after(10s));
  stops = true;
  const bool at_vicenza = at_verona && read_through_call(railroad, "VICENZA", lines, after(10s));
  done = true;
  storm.join();

  ASSERT_TRUE(at_vicenza) << lines.size() << " lines, and the program " << railroad.state();
  EXPECT_TRUE(railroad.running());
  ASSERT_EQ(lines.size(), 12U);
  expect_whole_lines(lines);
  expect_start_of_table(lines);
  EXPECT_EQ(lines[11], status_line(3, "VICENZA", " 1 6"));
}

}  // namespace
