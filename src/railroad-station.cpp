#include "railroad-station.hpp"

#include <array>
#include <cassert>
#include <cstddef>
#include <optional>

#include "concurrency/platform.hpp"

namespace railroad {
namespace {

std::array<std::optional<station_t>, station_count> stations;

// The stations' names as monitors, in running order: their display names
// without the blanks that pad them, each ending in a NUL.
using monitor_name_t = std::array<char, stop_name_t{}.size() + 1>;
constexpr std::array<monitor_name_t, station_count> monitor_names = [] {
  std::array<monitor_name_t, station_count> names{};
  for (std::size_t s = 0; s < station_count; ++s) {
    std::size_t n = stops[s].size();
    while (n > 0 && stops[s][n - 1] == ' ') --n;
    for (std::size_t i = 0; i < n; ++i) names[s][i] = stops[s][i];
  }
  return names;
}();

}  // namespace

station_t& railway(address_t a) noexcept {
  assert(stations[index(a)].has_value() && "the stations are created at start-up");
  return *stations[index(a)];
}

bool stations_started() noexcept { return stations[0].has_value(); }

station_view_t station_t::view() const {
  const concurrency::lock_guard_t hold(mutex_);
  station_view_t v;
  v.load = load_;
  v.boarding_open = boarding_open_;
  v.alighting_open = alighting_open_;
  transfer_.for_each_waiting([&](const ride_t& r) {
    // Rides beyond the array's size are still counted but not stored, so a reader must bound its
    // loop by the array size as well as the count.
    if (v.transfer_count < v.transfer.size()) v.transfer[v.transfer_count] = r;
    ++v.transfer_count;
  });
  alight_.for_each_waiting([&](const ride_t& r) {
    if (v.alight_count < v.alight.size()) v.alight[v.alight_count] = r;
    ++v.alight_count;
  });
  return v;
}

void start_stations() noexcept {
  for (const address_t a : running_order) {
    assert(!stations[index(a)].has_value());
    stations[index(a)].emplace(monitor_names[index(a)].data());
  }
}

void station_t::transfer(address_t destination, std::int32_t id) {
  call(transfer_, ride_t{destination, id});
}

concurrency::outcome_t<ride_t> station_t::transfer_body(ride_t& ride) {
  // The number is checked before anything changes, so a bad number never
  // leaves a seat taken by nobody.
  const traveler_id_t id(ride.id);
  load_ = load_ + 1;
  en_route.variable(id).writing();
  en_route[id] = true;
  // Alighting is closed everywhere while boarding is open here, so the call
  // always waits at its destination, here included.
  return concurrency::outcome_t<ride_t>::requeue(railway(ride.destination).alight_);
}

concurrency::outcome_t<ride_t> station_t::alight_body(ride_t& ride) {
  const traveler_id_t id(ride.id);
  load_ = load_ - 1;
  en_route.variable(id).writing();
  en_route[id] = false;
  return done<ride_t>();
}

void station_t::calling(load_t load) {
  procedure_t p(*this);
  // The load must be in place before the waiting rides are served as `p` ends, since each
  // alight_body subtracts from it: arriving with 3 and letting off 2 leaves 1.
  load_ = load;
  alighting_open_ = true;
  write_system_time(concurrency::platform().now());
}

void station_t::boarding() {
  procedure_t p(*this);
  // Closing alighting first keeps a ride from here to here queued until a later call.
  alighting_open_ = false;
  boarding_open_ = true;
}

load_t station_t::departing() {
  procedure_t p(*this);
  const load_t load = load_;
  boarding_open_ = false;
  return load;
}

}  // namespace railroad
