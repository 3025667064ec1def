// traveler_t: one commuter, a thread that travels for ever between its home and
// its work station. Each trip: announce it with a traveler line, wait at the
// departure station until the train takes it aboard, ride until the train lets
// it off at the destination, stay there `stay` milliseconds counted from the
// train's call, then set out on the trip back. Nothing calls into a traveler.
#pragma once

#include <cstdint>

#include "concurrency/thread.hpp"
#include "railroad.hpp"

namespace railroad {

class traveler_t final : public concurrency::thread_t {
 public:
  // `id` must lie in 1 .. 8: the stations index en_route with it.
  traveler_t(std::int32_t id, address_t home, address_t work, std::int32_t stay,
             const char* name) noexcept
      : thread_t(name), id_(id), home_(home), work_(work), stay_(stay) {}

  // How long it stays at a station, in milliseconds, for inspection.
  [[nodiscard]] std::int32_t stay() const noexcept { return stay_; }

 private:
  void set_up() override;
  void run() override;
  void to_work() noexcept;
  void back_home() noexcept;

  const std::int32_t id_;
  const address_t home_;
  const address_t work_;
  const std::int32_t stay_;  // milliseconds

  // The thread's own; nothing else reads them.
  bool going_home_ = false;
  address_t from_ = home_;
  address_t to_ = work_;
  time_point_t next_;
};

// Start-up of the traveler type: nothing to do; kept as its step of start-up.
void start_traveler_type() noexcept;

}  // namespace railroad
