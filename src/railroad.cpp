#include "railroad.hpp"

#include "concurrency/platform.hpp"

namespace railroad {

en_route_t en_route;
time_point_t start_time;
std::atomic<time_point_t> system_time;

void start_line_model() noexcept {
  system_time.store(concurrency::platform().now());
  start_time = system_time.load();
}

}  // namespace railroad
