// Invariants of the system, checked from its own state between steps, and
// the rules of a whole captured table.
//
// Use: run the system under the simulated platform with a schedule observer
// and call check_system_invariants() from the observer's step_done (in the
// child that runs the system): every call there comes between two steps,
// when no thread is inside a monitor. It reads the stations (taking each
// station's lock for a moment, which serves nothing and counts in no step),
// the train's load, en_route and where each traveler's thread is, and
// allocates nothing. The first-come-first-served check compares each queue
// with the one it saw at the previous call, so call it after every step (or
// at least regularly) of one run. Each run is a process of its own, or a
// worker's memory put back to before the run, so what it saw never outlives
// the run.
//
// check_table takes the whole standard output of a run, for the end of each
// schedule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "railroad-station.hpp"
#include "railroad.hpp"
#include "sim/sim_platform.hpp"

namespace railroad::check {

// The system's state as the invariants see it, between two steps.
struct system_state_t {
  std::array<station_view_t, station_count> stations{};
  std::array<bool, population + 1> aboard{};  // en_route; [0] unused
  // The train's load between calls; nothing before the train exists.
  std::optional<load_t> train_load;
  // Where each traveler's thread is; nothing when it cannot be told (before
  // the traveler exists, or not under the simulated platform). [0] unused.
  std::array<std::optional<sim::thread_state_t>, population + 1> travelers{};
};

// The invariants, checked against one state after another of one run.
// nullptr from check() when every invariant holds; otherwise a message
// naming the first that does not (valid until the next call):
// - the load of the train is at most 4 and equals the number of travelers
//   aboard (en_route);
// - each traveler is in exactly one place: running (or runnable), waiting in
//   one station's transfer queue, aboard and waiting in the alight queue of
//   its destination, or staying (asleep); never in two queues;
// - at most one station has boarding open, and none has boarding and
//   alighting open at once;
// - no call waits whose guard is open (a traveler with boarding open and room
//   aboard, a rider where alighting is open);
// - every queue is served first come first served: what is left of the queue
//   seen by the previous check still leads it, in the same order.
// Allocates nothing.
class invariants_t {
 public:
  // Every station: a bit per station index.
  static constexpr std::uint32_t all_stations = (1U << station_count) - 1;

  // `changed`: the stations (a bit per index) that may differ from the state
  // of the previous call, which must then have held every invariant; the
  // others are not checked again, but for where their travelers wait.
  [[nodiscard]] const char* check(const system_state_t& state,
                                  std::uint32_t changed = all_stations) noexcept;

  // What the previous check saw in one queue: traveler numbers, oldest first.
  struct queue_seen_t {
    std::array<std::int32_t, population> ids{};
    std::size_t size = 0;
  };

 private:
  // Where each traveler waits: 0 nowhere, else 1 + the station's index.
  using places_t = std::array<int, population + 1>;
  const char* check_station(address_t a, const station_view_t& v, bool changed,
                            places_t& in_transfer, places_t& in_alight) noexcept;

  std::array<queue_seen_t, station_count> transfer_seen_{};
  std::array<queue_seen_t, station_count> alight_seen_{};
};

// The live system's state: the stations (taking each station's lock for a
// moment, which serves nothing and counts in no step), en_route, the
// train's load and the travelers' threads. Only the thread that runs may
// call it, with no monitor held, after start-up has created the stations.
[[nodiscard]] system_state_t system_state() noexcept;

// invariants_t::check of the live system's state, by one checker for the
// whole run; nullptr before start-up has created the stations. Only the
// thread that runs may call it, with no monitor held, under the simulated
// platform.
[[nodiscard]] const char* check_system_invariants() noexcept;

// The same, after `step`, for a caller that calls it after every step of the
// run from some step on, in order: a station whose monitor the step's
// footprint does not name is not read again (only steps inside its monitor
// change it). Checks nothing again in a state the checks cannot tell from the
// last one in which every invariant held, and of a state that differs, only
// the stations that differ. Its first call reads everything; begun at a
// state that holds every invariant, it gives the verdicts it would have
// given calls after every step before (all it keeps of earlier states is the
// queues of the last one checked, which are that state's).
[[nodiscard]] const char* check_system_invariants_after(const sim::step_record_t& step) noexcept;

// The rule of the first-come-first-served check, for one queue: the calls
// (traveler numbers, oldest first) that still wait of those `seen` before
// lead `now`, in the same order; the ones gone were the oldest.
[[nodiscard]] bool kept_first_come_first_served(std::span<const std::int32_t> seen,
                                                std::span<const std::int32_t> now) noexcept;

// Whether `table` is a well-formed table, as the one table reader
// (table/table.hpp) reads it, trimmed lines refused: the two header lines
// first, then only whole status and traveler lines (the table ends with an
// end of line), stamps never decreasing, and everything the reader checks
// of what the lines say (calls in running order, who boards and gets off,
// trips from where each traveler stays). False with `error` set to the
// reader's one-line reason, "line N: ...".
[[nodiscard]] bool check_table(std::string_view table, std::string& error);

}  // namespace railroad::check
