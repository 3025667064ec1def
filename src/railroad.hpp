// The line model: the stations of the line, the train's capacity, the number of
// travelers, the running times, and the few variables several threads share.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "concurrency/platform.hpp"
#include "concurrency/range.hpp"
#include "concurrency/time.hpp"

namespace railroad {

using concurrency::milliseconds;
using concurrency::range_error_t;
using concurrency::time_point_t;
using concurrency::time_span_t;

// The stations, in running order.
enum class address_t : std::uint8_t { VERONA, VICENZA, PADOVA, MESTRE, VENEZIA };
inline constexpr std::size_t station_count = 5;
inline constexpr std::array<address_t, station_count> running_order = {
    address_t::VERONA, address_t::VICENZA, address_t::PADOVA, address_t::MESTRE,
    address_t::VENEZIA};

[[nodiscard]] constexpr std::size_t index(address_t a) noexcept {
  return static_cast<std::size_t>(a);
}

inline constexpr int population = 8;

struct load_tag {
  using rep = std::int8_t;
  static constexpr std::int64_t first = 0;
  static constexpr std::int64_t last = population;
  static constexpr const char* name = "load";
};
// Travelers aboard.
using load_t = concurrency::ranged_t<load_tag>;

struct traveler_id_tag {
  using rep = std::int32_t;
  static constexpr std::int64_t first = 1;
  static constexpr std::int64_t last = population;
  static constexpr const char* name = "traveler number";
};
// The number of a traveler, and the index of en_route.
using traveler_id_t = concurrency::ranged_t<traveler_id_tag>;

// The most travelers the train carries at once.
inline constexpr load_t capacity{4};

// Display names, each exactly 7 characters.
using stop_name_t = std::array<char, 7>;
inline constexpr std::array<stop_name_t, station_count> stops = {{
    {'V', 'E', 'R', 'O', 'N', 'A', ' '},
    {'V', 'I', 'C', 'E', 'N', 'Z', 'A'},
    {'P', 'A', 'D', 'O', 'V', 'A', ' '},
    {'M', 'E', 'S', 'T', 'R', 'E', ' '},
    {'V', 'E', 'N', 'E', 'Z', 'I', 'A'},
}};
[[nodiscard]] constexpr const stop_name_t& stop(address_t a) noexcept { return stops[index(a)]; }

// The run from the train's call at a station to its call at the next; the
// last entry is the run from VENEZIA back to VERONA.
inline constexpr std::array<time_span_t, station_count> travel_times = {
    milliseconds(3000), milliseconds(7000), milliseconds(4000), milliseconds(2000),
    milliseconds(16000)};
[[nodiscard]] constexpr time_span_t travel_time(address_t leaving) noexcept {
  return travel_times[index(leaving)];
}

// Whether each traveler is aboard. Written only inside station monitors; read
// by the train while every station guard is closed, after its own departing
// call has ordered every change before the read.
class en_route_t {
 public:
  [[nodiscard]] bool& operator[](traveler_id_t id) noexcept {
    return flags_[static_cast<std::size_t>(id.value())];
  }
  // Each flag as a shared variable, "en_route[id]".
  [[nodiscard]] const concurrency::shared_variable_t& variable(traveler_id_t id) const noexcept {
    return variables_[static_cast<std::size_t>(id.value())];
  }

 private:
  std::array<bool, population + 1> flags_{};  // [0] unused
  const concurrency::shared_variable_t variables_[population + 1] = {
      concurrency::shared_variable_t{"en_route", 0}, concurrency::shared_variable_t{"en_route", 1},
      concurrency::shared_variable_t{"en_route", 2}, concurrency::shared_variable_t{"en_route", 3},
      concurrency::shared_variable_t{"en_route", 4}, concurrency::shared_variable_t{"en_route", 5},
      concurrency::shared_variable_t{"en_route", 6}, concurrency::shared_variable_t{"en_route", 7},
      concurrency::shared_variable_t{"en_route", 8}};
  static_assert(population == 8, "one variable per traveler");
};
extern en_route_t en_route;

// The clock reading of start-up; every stamp counts from it.
extern time_point_t start_time;

// The cells of the stamps: a stamp is the time since start_time rounded to
// whole seconds (the clock never reads before start_time, so halves round
// up), so stamp k covers start_time + k s - 0.5 s up to start_time + k s +
// 0.5 s. A stamp reads the clock through it (write_stamp).
extern concurrency::clock_grid_t stamp_grid;

// The clock reading of the train's latest call at a station.
extern std::atomic<time_point_t> system_time;
static_assert(std::atomic<time_point_t>::is_always_lock_free);

// system_time read by a thread outside every monitor (a step point), and
// written by the train's call inside the station's monitor (and once by
// start_line_model, before any thread starts).
[[nodiscard]] time_point_t read_system_time() noexcept;
void write_system_time(time_point_t t) noexcept;

// Start-up of the line model: one clock reading fixes system_time,
// start_time and the stamps' grid. Run once, before any thread of the
// system starts.
void start_line_model() noexcept;

}  // namespace railroad
