// The stamp, the train's header and status lines, and the traveler line, byte
// for byte, on a clock the test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "concurrency/thread.hpp"
#include "output/text_output.hpp"
#include "railroad-reporter.hpp"
#include "railroad-train.hpp"
#include "railroad.hpp"
#include "support/manual_clock.hpp"
#include "table_layout.hpp"
#include "time_io.hpp"

namespace railroad {
namespace {

using concurrency::time_span_t;
using testing::captured_lines_t;
using testing::manual_clock_t;

// Being 64-bit, it keeps products such as 86'400 * ns_per_s, which is 8.64e13, from being computed
// in a 32-bit int.
constexpr std::int64_t ns_per_s = 1'000'000'000;

// The clock starts well away from zero, so nothing can take start_time for 0.
manual_clock_t& the_clock() {
  static manual_clock_t clock(concurrency::time_point_t::from_nanoseconds(5'000 * ns_per_s));
  return clock;
}

// SetUp runs once, before the first test, so the tests share one clock, one line sink and one
// reporter. The clock and the sink are installed before the two start calls, so that what those
// start already meets them. Because of the sharing, a test has to take the lines it causes and
// clear the flags it sets.
class lines_environment_t final : public ::testing::Environment {
  void SetUp() override {
    concurrency::use_platform(the_clock());
    output::use_line_sink(&captured_lines_t::sink);
    start_line_model();
    start_reporter();
  }
};
// GoogleTest owns the environment and deletes it, so the pointer must not be deleted here.
// Initialising it at namespace scope registers it before main runs the tests.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new lines_environment_t);

// Sets an absolute offset from start_time instead of advancing the clock, so a test may also go
// back, as from 86403.1 s to 3 s.
void set_elapsed(std::int64_t ns) {
  the_clock().set(start_time + time_span_t::from_nanoseconds(ns));
}

struct stamp_case_t {
  std::int64_t elapsed_ns;
  std::int32_t seconds;  // -1: a range error
};

TEST(Stamp, RoundsHalvesAwayFromZeroWithinTheFirstDay) {
  // The value is rounded before its range is checked: 86400.4 s gives 86400 and passes, 86400.5 s
  // gives 86401 and throws. Likewise -0.4 s becomes 0, but -0.5 s becomes -1 and throws. 2.5 s
  // giving 3 rules out rounding halves to even, and the two INT64 limits must end in a range error
  // too, not in a wrapped result.
  const stamp_case_t cases[] = {
      {0, 0},
      {100'000'000, 0},
      {499'999'999, 0},
      {500'000'000, 1},
      {1'500'000'000, 2},
      {2'500'000'000, 3},
      {26'100'000'000, 26},
      {86'400 * ns_per_s + 400'000'000, 86'400},
      {86'400 * ns_per_s + 499'999'999, 86'400},
      {86'400 * ns_per_s + 500'000'000, -1},
      {-400'000'000, 0},
      {-500'000'000, -1},
      {INT64_MAX, -1},
      {INT64_MIN, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed_ns);
    const auto span = time_span_t::from_nanoseconds(c.elapsed_ns);
    if (c.seconds < 0) {
      EXPECT_THROW((void)elapsed_seconds(span), range_error_t);
    } else {
      EXPECT_EQ(elapsed_seconds(span).value(), c.seconds);
    }
  }
}

TEST(Stamp, SevenCharactersRightAligned) {
  const std::tuple<std::int64_t, const char*> cases[] = {
      {100'000'000, "      0"},
      {26'100'000'000, "     26"},
      {86'400 * ns_per_s + 400'000'000, "  86400"},
  };
  for (const auto& [ns, text] : cases) {
    set_elapsed(ns);
    write_stamp();
    // write_stamp ends no line itself; this call completes the line so that take can return it.
    output::write_line("");
    EXPECT_EQ(captured_lines_t::take(), std::vector<std::string>{std::string(text) + "\n"});
  }
}

TEST(Stamp, PutWidensRatherThanCuts) {
  // The arguments after the value are the width and the base. 86400 needs five characters and gets
  // them despite width 3; 5 in base 2 is 101, padded to four, which gives the single space between
  // the two.
  time_io::put(seconds_t(86'400), 3, 10);
  time_io::put(seconds_t(5), 4, 2);
  output::write_line("");
  EXPECT_EQ(captured_lines_t::take(), std::vector<std::string>{"86400 101\n"});
}

TEST(Stamp, FailedStampLeavesNothingBehind) {
  set_elapsed(86'403 * ns_per_s + 100'000'000);
  try {
    write_stamp();
    FAIL() << "no range error";
  } catch (const range_error_t& e) {
    EXPECT_STREQ(e.what(), "elapsed seconds 86403 out of range 0 .. 86400");
  }
  set_elapsed(3 * ns_per_s);
  write_stamp();
  // Text left over from the failed stamp would show up in front of this one.
  output::write_line("|");
  EXPECT_EQ(captured_lines_t::take(), std::vector<std::string>{"      3|\n"});
}

TEST(StatusLine, HeaderLinesAreTheTableHead) {
  const std::string h1 = layout::header_1;
  const std::string h2 = layout::header_2;
  EXPECT_EQ(h1.size(), 52U);
  EXPECT_EQ(h2.size(), 57U);
  EXPECT_EQ(h1.find("TIME"), 3U);
  EXPECT_EQ(h1.find('|'), 31U);
  EXPECT_EQ(h2.find('+'), 31U);
  EXPECT_EQ(h1.find("TRAVELER"), 33U);
  EXPECT_EQ(h1.find("FROM"), 42U);
  EXPECT_EQ(h1.find("TO", 44), 50U);
}

TEST(StatusLine, ListsTravelersAboardInAscendingNumber) {
  struct case_t {
    address_t station;
    std::vector<int> aboard;
    const char* line;
  };
  const case_t cases[] = {
      {address_t::VERONA, {}, "      0 VERONA    [ ]          |\n"},
      {address_t::VICENZA, {6, 1}, "      0 VICENZA   [ 1 6 ]      |\n"},
      {address_t::PADOVA, {7}, "      0 PADOVA    [ 7 ]        |\n"},
      {address_t::MESTRE, {7, 2, 5}, "      0 MESTRE    [ 2 5 7 ]    |\n"},
      {address_t::VENEZIA, {8, 4, 1, 3}, "      0 VENEZIA   [ 1 3 4 8 ]  |\n"},
  };
  set_elapsed(100'000'000);
  for (const auto& c : cases) {
    // The ids are flagged in the order listed, {7, 2, 5} for one, yet the line must read 2 5 7.
    for (const int id : c.aboard) en_route[traveler_id_t(id)] = true;
    report_call(c.station);
    // en_route is shared, so a flag left set would put this traveler into the next case's line.
    for (const int id : c.aboard) en_route[traveler_id_t(id)] = false;
    const auto lines = captured_lines_t::take();
    // ASSERT stops the test here, because lines[0] below needs an element.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], c.line);
    // 31 columns, the bar at index 31 as in the header, and the newline.
    EXPECT_EQ(lines[0].size(), 33U);
  }
}

// The list takes 2n + 3 characters from column 18, so up to five travelers fit before the bar at
// 31. Eight take 19 and push the bar to column 37 instead of being cut.
TEST(StatusLine, PastCapacityStillEndsInTheBar) {
  for (int id = 1; id <= 8; ++id) en_route[traveler_id_t(id)] = true;
  set_elapsed(0);
  report_call(address_t::VERONA);
  for (int id = 1; id <= 8; ++id) en_route[traveler_id_t(id)] = false;
  EXPECT_EQ(captured_lines_t::take(),
            std::vector<std::string>{"      0 VERONA    [ 1 2 3 4 5 6 7 8 ]|\n"});
}

TEST(TravelerLine, ColumnsMatchTheHeader) {
  // A two-digit number keeps its first column and shifts the rest of the line by one. VERONA as
  // destination is padded to seven characters, hence the space before its newline.
  const std::tuple<std::int64_t, std::int32_t, address_t, address_t, const char*> cases[] = {
      {0, 1, address_t::VERONA, address_t::VENEZIA,
       "      0                        |     1    VERONA  VENEZIA\n"},
      {26'100'000'000, 3, address_t::PADOVA, address_t::VERONA,
       "     26                        |     3    PADOVA  VERONA \n"},
      {0, 12, address_t::MESTRE, address_t::VICENZA,
       "      0                        |     12    MESTRE  VICENZA\n"},
  };
  for (const auto& [ns, id, from, to, line] : cases) {
    set_elapsed(ns);
    report(id, from, to);
    EXPECT_EQ(captured_lines_t::take(), std::vector<std::string>{line});
  }
}

TEST(TravelerLine, FailedStampFreesThePrinter) {
  set_elapsed(86'400 * ns_per_s + 500'000'000);
  EXPECT_THROW(report(1, address_t::VERONA, address_t::VENEZIA), range_error_t);
  // The failed report must not leave even part of a line.
  EXPECT_TRUE(captured_lines_t::take().empty());
  set_elapsed(86'400 * ns_per_s);
  report(1, address_t::VERONA, address_t::VENEZIA);  // would block if still held
  EXPECT_EQ(captured_lines_t::take().size(), 1U);
}

// A range error that leaves a thread ends the process with one line on
// standard error and status 1.
class failing_thread_t final : public concurrency::thread_t {
 public:
  failing_thread_t() : thread_t("failing") {}

 private:
  void set_up() override {}
  void run() override {
    (void)elapsed_seconds(time_span_t::from_nanoseconds(86'403 * ns_per_s + 100'000'000));
  }
};

TEST(RangeErrorDeathTest, EndsTheProcessWithOneLineAndStatusOne) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The block runs in a child process, where the error leaves run() on the started thread. The
  // pattern is anchored at both ends, so further output around the message fails the test.
  EXPECT_EXIT(
      {
        failing_thread_t t;
        concurrency::start_group_t group;
        group.add(t);
        group.start();
        t.join();
      },
      ::testing::ExitedWithCode(1),
      "^railroad: range error: elapsed seconds 86403 out of range 0 \\.\\. 86400\n$");
}

}  // namespace
}  // namespace railroad
