// The train: one thread, the_train, that circles the line for ever on a fixed
// timetable and drives every station. At each call it writes its status line
// (time, station, travelers aboard as it arrives), then lets travelers off and
// on through the station's calling, boarding and departing, then sleeps until
// its next call is due. Due times are absolute: start_time + 100 ms plus the
// running times so far, so the timetable never drifts, and a train that has
// fallen behind makes its overdue calls one after another, in order.
#pragma once

#include "concurrency/thread.hpp"
#include "railroad.hpp"

namespace railroad {

class train_t final : public concurrency::thread_t {
 public:
  train_t() noexcept : thread_t("the_train") {}

  // The load the train carries between calls (the station's counts during a
  // call). Only the train writes it: read it between steps.
  [[nodiscard]] load_t load() const noexcept { return load_; }

 private:
  // Fixes the load and the first due time, then writes the two header lines,
  // so that they head the output before any traveler line.
  void set_up() override;
  void run() override;

  load_t load_{0};
  time_point_t next_;
};

// Start-up of the train: creates the_train and starts it as a group of one;
// returns once its set-up (header lines included) is done.
void start_train();

// The train, for inspection; nullptr before start_train.
[[nodiscard]] const train_t* train() noexcept;

// Writes the status line of the call at `station`. Only the train calls it,
// while every station guard is closed; exposed for the tests.
void report_call(address_t station);

}  // namespace railroad
