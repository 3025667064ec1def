#include "railroad.hpp"

#include "concurrency/platform.hpp"
#include "output/text_output.hpp"

namespace railroad {

en_route_t en_route;
time_point_t start_time;
concurrency::clock_grid_t stamp_grid{"stamps", milliseconds(1000)};
std::atomic<time_point_t> system_time;

namespace {
const concurrency::shared_variable_t system_time_variable{"system_time"};
}  // namespace

time_point_t read_system_time() noexcept {
  system_time_variable.step_then_read();
  return system_time.load();
}

void write_system_time(time_point_t t) noexcept {
  system_time_variable.writing();
  system_time.store(t);
}

void start_line_model() noexcept {
  // Numbered in this order on every run: standard output, system_time,
  // each traveler's en_route flag, then the stamps' grid.
  output::standard_output.enroll();
  system_time_variable.enroll();
  for (std::int32_t i = traveler_id_t::first; i <= traveler_id_t::last; ++i) {
    en_route.variable(traveler_id_t(i)).enroll();
  }
  stamp_grid.enroll();
  write_system_time(concurrency::platform().now());
  start_time = system_time.load();
  stamp_grid.set_base(start_time + milliseconds(-500));
}

}  // namespace railroad
