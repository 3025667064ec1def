// The real railroad binary on the real clock, output on a pipe: the first
// seconds of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

TEST(RailroadBinary, FirstLinesOfTheTable) {
  railroad::testing::child_t railroad(RAILROAD_BINARY);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> lines;
  while (lines.empty() || lines.back().find("VICENZA   [") == std::string::npos) {
    auto line = railroad.next_line(limit);
    ASSERT_TRUE(line.has_value()) << "the table stopped after " << lines.size() << " lines";
    lines.push_back(*line);
  }
  railroad.kill();

  ASSERT_EQ(lines.size(), 12U);
  EXPECT_EQ(lines[0], "   TIME CALLING @ ABOARD       | TRAVELER FROM    TO\n");
  EXPECT_EQ(lines[1], "   ----------------------------+-------------------------\n");
  std::vector<std::string> first_trips(lines.begin() + 2, lines.begin() + 10);
  std::sort(first_trips.begin(), first_trips.end());
  const std::vector<std::string> expected = {
      "      0                        |     1    VERONA  VENEZIA\n",
      "      0                        |     2    VICENZA PADOVA \n",
      "      0                        |     3    PADOVA  VERONA \n",
      "      0                        |     4    VENEZIA VICENZA\n",
      "      0                        |     5    PADOVA  VERONA \n",
      "      0                        |     6    VERONA  MESTRE \n",
      "      0                        |     7    MESTRE  VICENZA\n",
      "      0                        |     8    PADOVA  VERONA \n",
  };
  EXPECT_EQ(first_trips, expected);
  EXPECT_EQ(lines[10], "      0 VERONA    [ ]          |\n");
  EXPECT_EQ(lines[11], "      3 VICENZA   [ 1 6 ]      |\n");
}

}  // namespace
