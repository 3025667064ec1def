// The train on a clock the test moves: its timetable on absolute due times, the
// load it carries from call to call, and its catch-up after a hold-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "output/text_output.hpp"
#include "railroad-station.hpp"
#include "railroad-train.hpp"
#include "railroad.hpp"
#include "support/manual_clock.hpp"
#include "table_layout.hpp"

namespace railroad {
namespace {

using concurrency::time_point_t;
using concurrency::time_span_t;
using testing::captured_lines_t;
using testing::manual_clock_t;

constexpr std::int64_t ms = 1'000'000;

std::string status(const char* stamp, const char* station) {
  return std::string(stamp) + " " + station + "   [ ]          |\n";
}

TEST(Train, KeepsItsTimetableAndCatchesUpInOrder) {
  // Never destroyed: the train thread stays blocked in the clock after the test.
  static manual_clock_t& clock = *new manual_clock_t(time_point_t::from_nanoseconds(777'000 * ms));
  concurrency::use_platform(clock);
  output::use_line_sink(&captured_lines_t::sink);
  start_line_model();
  start_stations();

  // Offsets of the due times the train sleeps until, in ms after start_time.
  static auto& deadlines = *new std::vector<std::int64_t>;
  static auto& finished = *new std::promise<void>;
  clock.before_sleep = [](time_point_t deadline) {
    deadlines.push_back((deadline - start_time).nanoseconds() / ms);
    if (deadlines.size() == 8) {
      // Held up on the way to PADOVA (due 42.1 s) until 100 s.
      clock.set(start_time + time_span_t::from_nanoseconds(100'000 * ms));
    }
    if (deadlines.size() == 19) {
      finished.set_value();
      for (;;) ::pause();  // the train goes no further
    }
  };
  start_train();
  finished.get_future().wait();

  EXPECT_EQ(deadlines, (std::vector<std::int64_t>{100, 3100, 10100, 14100, 16100, 32100, 35100,
                                                  42100, 46100, 48100, 64100, 67100, 74100, 78100,
                                                  80100, 96100, 99100, 106100, 110100}));
  const std::vector<std::string> expected = {
      // The header lines, written before start-up goes on.
      std::string(layout::header_1) + "\n", std::string(layout::header_2) + "\n",
      status("      0", "VERONA "), status("      3", "VICENZA"), status("     10", "PADOVA "),
      status("     14", "MESTRE "), status("     16", "VENEZIA"), status("     32", "VERONA "),
      status("     35", "VICENZA"),
      // Overdue calls, one right after another, none skipped.
      status("    100", "PADOVA "), status("    100", "MESTRE "), status("    100", "VENEZIA"),
      status("    100", "VERONA "), status("    100", "VICENZA"), status("    100", "PADOVA "),
      status("    100", "MESTRE "), status("    100", "VENEZIA"), status("    100", "VERONA "),
      status("    100", "VICENZA"),
      // Back on the original timetable.
      status("    106", "PADOVA ")};
  EXPECT_EQ(captured_lines_t::take(), expected);
}

}  // namespace
}  // namespace railroad
