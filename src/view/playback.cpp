#include "view/playback.hpp"

#include <algorithm>
#include <cmath>

namespace railroad::view {

int poll_timeout_ms(double seconds) noexcept {
  if (seconds < 0) return -1;
  const double ms = std::ceil(seconds * 1000);
  // Compared before the cast: a double past int's range has no int value.
  if (!(ms > 0)) return 0;
  return ms >= longest_poll_ms ? longest_poll_ms : static_cast<int>(ms);
}

playback_t::playback_t(std::optional<double> speed) noexcept : speed_(speed) {}

double playback_t::arrivals_clock(double now) const noexcept {
  if (!arrived_any_) return 0;
  return arrived_stamp_ + (now - arrived_wall_);
}

double playback_t::paced_clock(double now) const noexcept {
  if (!pacing_) return 0;
  return std::min(paced_stamp_ + (now - paced_wall_) * *speed_, arrivals_clock(now));
}

void playback_t::arrived(std::optional<int> stamp, double now) noexcept {
  if (!stamp) return;
  if (pacing_) {  // the pace goes on from where the clock stands now
    paced_stamp_ = paced_clock(now);
    paced_wall_ = now;
  }
  // A stamp counts whole seconds, so the writer's clock is at least the stamp.
  arrived_stamp_ = arrived_any_ ? std::max(arrivals_clock(now), double(*stamp)) : *stamp;
  arrived_wall_ = now;
  arrived_any_ = true;
  if (speed_ && *speed_ > 0 && !pacing_) {
    pacing_ = true;
    paced_stamp_ = *stamp;
    paced_wall_ = now;
  }
}

bool playback_t::due(std::optional<int> stamp, double now) const noexcept {
  if (!stamp || !speed_ || *speed_ == 0) return true;
  return paced_clock(now) >= *stamp;
}

double playback_t::due_at(std::optional<int> stamp, double now) const noexcept {
  if (due(stamp, now)) return now;
  // Not due, so paced: the paced clock, not the arrivals, is behind the stamp.
  return paced_wall_ + (*stamp - paced_stamp_) / *speed_;
}

void playback_t::shown(std::optional<int> stamp, double now) noexcept {
  if (!stamp) return;
  if (speed_ && *speed_ > 0) {
    // Keep the pace from where the clock stands now, so that the bound by the
    // arrivals never makes it jump later.
    paced_stamp_ = paced_clock(now);
    paced_wall_ = now;
    return;
  }
  shown_stamp_ = shown_any_ ? std::max(clock(now), double(*stamp)) : *stamp;
  shown_wall_ = now;
  shown_any_ = true;
}

double playback_t::clock(double now) const noexcept {
  if (stopped_) return *stopped_;
  if (speed_ && *speed_ > 0) return paced_clock(now);
  if (!shown_any_) return 0;
  if (speed_) return shown_stamp_;  // final state: the latest stamp
  return shown_stamp_ + (now - shown_wall_);
}

void playback_t::stop(double now, std::optional<int> last_stamp) noexcept {
  if (stopped_) return;
  stopped_ = clock(now);
  if (last_stamp && speed_ && *speed_ > 0) stopped_ = std::min(*stopped_, double(*last_stamp));
}

}  // namespace railroad::view
