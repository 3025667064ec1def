// station_t, the station monitor, and railway, the five stations of the line.
//
// A station is where the train and the travelers meet. The train drives it
// through three procedures, in this order at each call: calling, boarding,
// departing. A traveler makes one blocking call per trip, transfer at its
// departure station; once aboard, the call is handed over to the alight entry
// of its destination and returns when the train lets it off there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "concurrency/monitor.hpp"
#include "railroad.hpp"

namespace railroad {

// The parameters of a ride, the same for transfer and for alight.
struct ride_t {
  address_t destination;
  std::int32_t id;
};

// A station's state as inspection sees it: its fields and the rides waiting
// in each queue, oldest first (at most `population` kept; the counts are
// whole).
struct station_view_t {
  load_t load{0};
  bool boarding_open = false;
  bool alighting_open = false;
  std::array<ride_t, population> transfer{};
  std::size_t transfer_count = 0;
  std::array<ride_t, population> alight{};
  std::size_t alight_count = 0;
};

class station_t final : public concurrency::monitor_t {
 public:
  // `name` (the station's, for messages) must outlive the station.
  explicit station_t(const char* name) noexcept : monitor_t(name) {}

  // Entry: blocks until the train has taken the traveler aboard here and let it
  // off at `destination`. While aboard, en_route[id] is set and the train
  // counts the traveler in its load. Throws range_error_t, changing nothing,
  // for an `id` outside 1 .. 8.
  void transfer(address_t destination, std::int32_t id) EXCLUDES(mutex_);

  // Procedure: the train arrives with `load` aboard. Opens alighting, sets
  // system_time to a fresh clock reading, and lets off every traveler bound
  // here, oldest first, before it returns.
  void calling(load_t load) EXCLUDES(mutex_);

  // Procedure: closes alighting, opens boarding, and takes queued travelers
  // aboard, first come first served, while there is room, before it returns.
  void boarding() EXCLUDES(mutex_);

  // Procedure: closes boarding and gives back the load aboard.
  [[nodiscard]] load_t departing() EXCLUDES(mutex_);

  // For checks between steps: takes the lock (nothing else), copies the
  // state out. Changes nothing and serves no call.
  [[nodiscard]] station_view_t view() const EXCLUDES(mutex_);

 private:
  [[nodiscard]] bool transfer_open() const noexcept REQUIRES(mutex_) {
    return boarding_open_ && load_ < capacity;
  }
  [[nodiscard]] bool alight_open() const noexcept REQUIRES(mutex_) { return alighting_open_; }

  concurrency::outcome_t<ride_t> transfer_body(ride_t& ride) REQUIRES(mutex_);
  concurrency::outcome_t<ride_t> alight_body(ride_t& ride) REQUIRES(mutex_);

  load_t load_ GUARDED_BY(mutex_){0};
  bool boarding_open_ GUARDED_BY(mutex_) = false;
  bool alighting_open_ GUARDED_BY(mutex_) = false;

  concurrency::entry_t<station_t, ride_t> transfer_{*this, &station_t::transfer_open,
                                                    &station_t::transfer_body, "transfer"};
  concurrency::entry_t<station_t, ride_t> alight_{*this, &station_t::alight_open,
                                                  &station_t::alight_body, "alight"};
};

// The station at `a`. Valid once start_stations has run.
[[nodiscard]] station_t& railway(address_t a) noexcept;
// Whether start_stations has run.
[[nodiscard]] bool stations_started() noexcept;

// Start-up of the stations: creates the five, VERONA first, each with load 0,
// both flags false and empty queues. Run once, before any thread starts.
void start_stations() noexcept;

}  // namespace railroad
