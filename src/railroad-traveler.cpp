#include "railroad-traveler.hpp"

#include "concurrency/platform.hpp"
#include "railroad-reporter.hpp"
#include "railroad-station.hpp"

namespace railroad {

void traveler_t::set_up() { going_home_ = false; }

void traveler_t::to_work() noexcept {
  going_home_ = false;
  from_ = home_;
  to_ = work_;
}

void traveler_t::back_home() noexcept {
  going_home_ = true;
  from_ = work_;
  to_ = home_;
}

void traveler_t::run() {
  from_ = home_;
  to_ = work_;
  for (;;) {
    report(id_, from_, to_);
    railway(from_).transfer(to_, id_);
    if (going_home_) {
      to_work();
    } else {
      back_home();
    }
    // Counted from the train's call at the station just reached, which
    // system_time holds until the train's next call, at least 2 s later.
    next_ = read_system_time() + milliseconds(stay_);
    concurrency::platform().sleep_until(next_);
  }
}

void start_traveler_type() noexcept {}

}  // namespace railroad
