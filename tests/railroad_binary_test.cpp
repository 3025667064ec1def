// The real railroad binary on the real clock, output on a pipe: the first
// seconds of the table.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/railroad_process.hpp"
#include "support/table.hpp"
#include "support/table_reader.hpp"

namespace railroad::testing {
namespace {

using namespace std::chrono_literals;

TEST(RailroadBinary, FirstLinesOfTheTable) {
  railroad_process_t railroad(RAILROAD_BINARY, launch_t{});
  ASSERT_TRUE(railroad.started());
  std::vector<std::string> lines;
  ASSERT_TRUE(read_through_call(railroad, "VICENZA", lines, after(20s)))
      << lines.size() << " lines, and the program " << railroad.state();

  ASSERT_EQ(lines.size(), 12U);
  EXPECT_EQ(lines[0], header_1);
  EXPECT_EQ(lines[1], header_2);
  EXPECT_EQ(sorted_trips(lines), first_trips);
  EXPECT_EQ(lines[10], status_line(0, "VERONA ", ""));
  EXPECT_EQ(lines[11], status_line(3, "VICENZA", " 1 6"));
}

}  // namespace
}  // namespace railroad::testing
