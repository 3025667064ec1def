/*
 * Defines the variables the threads share and the functions that read, write and first set the
 * train's clock reading.
 */
#include "railroad.hpp"

#include "concurrency/platform.hpp"

namespace railroad {

en_route_t en_route;
time_point_t start_time;
std::atomic<time_point_t> system_time;

time_point_t read_system_time() noexcept {
  concurrency::step_point(concurrency::step_kind_t::read_system_time);
  concurrency::touch(concurrency::shared_t::system_time, 0, concurrency::access_t::read);
  return system_time.load();
}

void write_system_time(time_point_t t) noexcept {
  concurrency::touch(concurrency::shared_t::system_time, 0, concurrency::access_t::write);
  system_time.store(t);
}

void start_line_model() noexcept {
  write_system_time(concurrency::platform().now());
  // Copied from system_time, not read from the clock again, so both begin at exactly the same
  // moment.
  start_time = system_time.load();
}

}  // namespace railroad
