// The real railroad binary while every core is busy with other work: the
// first calls still keep their timetabled stamps. Runs alone, so that no other
// test shares the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/railroad_process.hpp"
#include "support/table.hpp"
#include "support/table_reader.hpp"

namespace {

using namespace std::chrono_literals;
using railroad::testing::after;
using railroad::testing::first_trips;
using railroad::testing::header_1;
using railroad::testing::header_2;
using railroad::testing::launch_t;
using railroad::testing::railroad_process_t;
using railroad::testing::read_through_call;
using railroad::testing::sorted_trips;
using railroad::testing::status_line;

// One busy-looping thread per core, for as long as it lives.
class cpu_hog_t {
 public:
  cpu_hog_t() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  cpu_hog_t(const cpu_hog_t&) = delete;
  cpu_hog_t& operator=(const cpu_hog_t&) = delete;
  ~cpu_hog_t() {
    done_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

TEST(BusyCores, FirstCallsKeepTheirTimetabledStamps) {
  std::vector<std::string> lines;
  bool at_padova = false;
  std::string state;
  {
    cpu_hog_t hog;
    railroad_process_t railroad(RAILROAD_BINARY, launch_t{});
    ASSERT_TRUE(railroad.started());
    at_padova = read_through_call(railroad, "PADOVA ", lines, after(15s));
    state = railroad.state();
  }
  ASSERT_TRUE(at_padova) << lines.size() << " lines, and the program " << state;
  ASSERT_EQ(lines.size(), 13U);
  EXPECT_EQ(lines[0], header_1);
  EXPECT_EQ(lines[1], header_2);
  EXPECT_EQ(sorted_trips(lines), first_trips);
  EXPECT_EQ(lines[10], status_line(0, "VERONA ", ""));
  EXPECT_EQ(lines[11], status_line(3, "VICENZA", " 1 6"));
  EXPECT_EQ(lines[12], status_line(10, "PADOVA ", " 1 2 6"));
}

}  // namespace
