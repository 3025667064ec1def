#include "check/invariants.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "railroad-station.hpp"
#include "railroad-train.hpp"
#include "railroad-travelers.hpp"
#include "railroad.hpp"
#include "sim/sim_platform.hpp"
#include "table/table.hpp"

namespace railroad::check {
using sim::sim_platform_t;
using sim::thread_state_t;

namespace {

char message[160];

// A message about traveler `id` (or station `station`), in place.
const char* say(const char* what, std::int32_t id) noexcept {
  std::snprintf(message, sizeof message, "%s%d", what, static_cast<int>(id));
  return message;
}
const char* at_station(const char* what, address_t station) noexcept {
  const std::string_view name = table::station_name(station);
  std::snprintf(message, sizeof message, "%s%.*s", what, static_cast<int>(name.size()),
                name.data());
  return message;
}

// Checks `now` against `seen` and stores it as seen.
bool served_in_order(invariants_t::queue_seen_t& seen, const std::array<ride_t, population>& now,
                     std::size_t now_size) noexcept {
  now_size = std::min(now_size, now.size());
  std::array<std::int32_t, population> ids{};
  for (std::size_t i = 0; i < now_size; ++i) ids[i] = now[i].id;
  const bool ok = kept_first_come_first_served(std::span(seen.ids.data(), seen.size),
                                               std::span(ids.data(), now_size));
  seen.ids = ids;
  seen.size = now_size;
  return ok;
}

}  // namespace

bool kept_first_come_first_served(std::span<const std::int32_t> seen,
                                  std::span<const std::int32_t> now) noexcept {
  const auto waits_now = [&](std::int32_t id) {
    return std::find(now.begin(), now.end(), id) != now.end();
  };
  std::size_t k = 0;  // the oldest call seen that still waits
  while (k < seen.size() && !waits_now(seen[k])) ++k;
  for (std::size_t i = k; i < seen.size(); ++i) {
    if (i - k >= now.size() || now[i - k] != seen[i]) return false;
  }
  return true;
}

namespace {

// The checks of one station and its queues; records where travelers wait.
}  // namespace

const char* invariants_t::check_station(address_t a, const station_view_t& v, bool changed,
                                        places_t& in_transfer, places_t& in_alight) noexcept {
  if (v.transfer_count > population || v.alight_count > population) {
    return at_station("more calls queued than travelers at ", a);
  }
  if (v.boarding_open && v.alighting_open) {
    return at_station("boarding and alighting open at once at ", a);
  }
  if (v.boarding_open && v.load < capacity && v.transfer_count > 0) {
    return at_station("a traveler waits with boarding open and room aboard at ", a);
  }
  if (v.alighting_open && v.alight_count > 0) {
    return at_station("a rider waits while alighting is open at ", a);
  }
  const auto place = [&](const ride_t& r, places_t& in) -> const char* {
    if (r.id < 1 || r.id > population) return say("a call of no traveler waits: ", r.id);
    const auto i = static_cast<std::size_t>(r.id);
    if (in_transfer[i] != 0 || in_alight[i] != 0) {
      return say("a traveler waits in two queues: ", r.id);
    }
    in[i] = 1 + static_cast<int>(index(a));
    return nullptr;
  };
  for (std::size_t i = 0; i < v.transfer_count; ++i) {
    if (const char* broken = place(v.transfer[i], in_transfer)) return broken;
  }
  for (std::size_t i = 0; i < v.alight_count; ++i) {
    if (v.alight[i].destination != a) {
      return say("a rider waits to alight where it is not bound: traveler ", v.alight[i].id);
    }
    if (const char* broken = place(v.alight[i], in_alight)) return broken;
  }
  // A station as when last checked, when everything held: what it alone
  // decides holds still, and its queues are the ones seen.
  if (!changed) return nullptr;
  if (!served_in_order(transfer_seen_[index(a)], v.transfer, v.transfer_count)) {
    return at_station("a transfer queue was not served first come first served at ", a);
  }
  if (!served_in_order(alight_seen_[index(a)], v.alight, v.alight_count)) {
    return at_station("an alight queue was not served first come first served at ", a);
  }
  return nullptr;
}

namespace {

// Traveler `id` is in one place: aboard exactly when in an alight queue,
// blocked exactly when in a queue.
const char* check_traveler(std::int32_t id, bool riding, bool in_transfer, bool in_alight,
                           const std::optional<thread_state_t>& state) noexcept {
  if (riding != in_alight) {
    return say(riding ? "a traveler aboard waits in no alight queue: traveler "
                      : "a traveler not aboard waits to alight: traveler ",
               id);
  }
  if (!state) return nullptr;
  const bool queued = in_transfer || in_alight;
  switch (*state) {
    case thread_state_t::parked:
      if (!queued) return say("a traveler is blocked outside every queue: traveler ", id);
      break;
    case thread_state_t::running:
    case thread_state_t::runnable:
    case thread_state_t::asleep:
      if (queued) return say("a traveler in a queue is not blocked: traveler ", id);
      break;
    case thread_state_t::unknown:
    case thread_state_t::forever:
    case thread_state_t::finished:
      return say("a traveler's thread has ended: traveler ", id);
  }
  return nullptr;
}

}  // namespace

const char* invariants_t::check(const system_state_t& state, std::uint32_t changed) noexcept {
  places_t in_transfer{};
  places_t in_alight{};
  int boarding = 0;
  const station_view_t* open = nullptr;
  for (const address_t a : running_order) {
    const station_view_t& v = state.stations[index(a)];
    if (v.boarding_open) ++boarding;
    if (v.boarding_open || v.alighting_open) open = &v;
    const bool again = ((changed >> index(a)) & 1U) != 0;
    if (const char* broken = check_station(a, v, again, in_transfer, in_alight)) return broken;
  }
  if (boarding > 1) return "boarding is open at two stations";

  int aboard = 0;
  for (std::int32_t id = 1; id <= population; ++id) {
    const auto i = static_cast<std::size_t>(id);
    const bool riding = state.aboard[i];
    if (riding) ++aboard;
    if (const char* broken = check_traveler(id, riding, in_transfer[i] != 0, in_alight[i] != 0,
                                            state.travelers[i])) {
      return broken;
    }
  }

  if (state.train_load) {
    // During a call the station counts the load; between calls the train.
    const load_t load = open != nullptr ? open->load : *state.train_load;
    if (load > capacity) return "more than 4 travelers aboard";
    if (load.value() != aboard) return "the load differs from the travelers aboard";
  }
  return nullptr;
}

namespace {

// What the checks tell apart of a thread's state: check_traveler treats
// running, runnable and asleep alike, and every ended state alike.
int kind_of(const std::optional<thread_state_t>& s) noexcept {
  if (!s) return 0;
  switch (*s) {
    case thread_state_t::parked:
      return 1;
    case thread_state_t::running:
    case thread_state_t::runnable:
    case thread_state_t::asleep:
      return 2;
    case thread_state_t::unknown:
    case thread_state_t::forever:
    case thread_state_t::finished:
      return 3;
  }
  return 3;
}

bool same_queue(const std::array<ride_t, population>& a, std::size_t a_size,
                const std::array<ride_t, population>& b, std::size_t b_size) noexcept {
  if (a_size != b_size) return false;
  const std::size_t kept = std::min(a_size, a.size());
  for (std::size_t i = 0; i < kept; ++i) {
    if (a[i].id != b[i].id || a[i].destination != b[i].destination) return false;
  }
  return true;
}

// Of the stations in `stations` (a bit per index), those in which `a` and
// `b` differ for invariants_t::check: a field it reads differs.
std::uint32_t differing_stations(const system_state_t& a, const system_state_t& b,
                                 std::uint32_t stations) noexcept {
  std::uint32_t differ = 0;
  for (std::size_t s = 0; s < station_count; ++s) {
    if (((stations >> s) & 1U) == 0) continue;
    const station_view_t& x = a.stations[s];
    const station_view_t& y = b.stations[s];
    if (x.load != y.load || x.boarding_open != y.boarding_open ||
        x.alighting_open != y.alighting_open ||
        !same_queue(x.transfer, x.transfer_count, y.transfer, y.transfer_count) ||
        !same_queue(x.alight, x.alight_count, y.alight, y.alight_count)) {
      differ |= 1U << s;
    }
  }
  return differ;
}

// Whether invariants_t::check must give `a` the answer it gave `b` but for
// the stations: en_route, the train's load and the thread states as it
// tells them apart are equal.
bool same_but_stations(const system_state_t& a, const system_state_t& b) noexcept {
  if (a.aboard != b.aboard || a.train_load != b.train_load) return false;
  for (std::size_t i = 1; i <= population; ++i) {
    if (kind_of(a.travelers[i]) != kind_of(b.travelers[i])) return false;
  }
  return true;
}

}  // namespace

namespace {

// The parts of the state read afresh after every step: cheap, and changed by
// steps that touch no station (a traveler parking, sleeping or ending).
void read_threads(system_state_t& state) noexcept {
  const sim_platform_t* const p = sim_platform_t::installed();
  for (std::int32_t id = 1; id <= population; ++id) {
    const auto i = static_cast<std::size_t>(id);
    state.aboard[i] = en_route[traveler_id_t(id)];
    const traveler_t* const t = traveler(id);
    state.travelers[i] = std::nullopt;
    if (t != nullptr && p != nullptr) state.travelers[i] = p->state_of(*t);
  }
  state.train_load = std::nullopt;
  if (const train_t* const the_train = train(); the_train != nullptr) {
    state.train_load = the_train->load();
  }
}

// The bit of station `a`'s monitor in a step's footprint, once the platform
// has told the monitor its bit; nothing before (the station then counts as
// touched by every step).
std::optional<std::uint8_t> footprint_bit(address_t a) noexcept {
  const sim_platform_t* const p = sim_platform_t::installed();
  const station_t& s = railway(a);
  const std::uint8_t bit = s.platform_tag();
  if (p == nullptr || bit >= sim::max_monitors || p->monitor_name(bit) != s.name()) {
    return std::nullopt;
  }
  return bit;
}

// One checker for the whole run. Each run is a process of its own, or a
// worker's memory put back to before the run: what it saw never outlives
// the run.
class system_checker_t {
 public:
  // `step`: the step that just ended, after every step of the run in
  // order; nullptr: every station read again.
  const char* check(const sim::step_record_t* step) noexcept {
    if (!stations_started()) return nullptr;
    // Whether the step may have changed a station: a station's fields and
    // queues change only inside its monitor, and every step that enters
    // the monitor (a call, a hand-over into it, a return from a wait in it)
    // counts as writing it. A monitor keeps its bit for the whole run.
    std::uint32_t reread = 0;
    const std::uint64_t named = step != nullptr ? step->touched.reads | step->touched.writes : 0;
    for (const address_t a : running_order) {
      const std::size_t i = index(a);
      if (!bits_[i]) bits_[i] = footprint_bit(a);
      if (!read_ || step == nullptr || !bits_[i] || ((named >> *bits_[i]) & 1U) != 0) {
        now_.stations[i] = railway(a).view();
        reread |= 1U << i;
      }
    }
    read_ = true;
    read_threads(now_);
    // The last state every invariant held in. A state the checks cannot
    // tell from it holds them too: each check but the first-come-first-served
    // one reads only the state, and that one compares each queue with the
    // queue it saw last, which is this state's queue, kept as seen: the same
    // queue, kept in order. So it is not checked again (most steps change
    // nothing the checks read: a line printed, a traveler going to sleep).
    // Only the stations read again can differ from it: the others are as
    // they were in the state last checked, which held them or was the same.
    // Where it differs, only the stations that differ are checked again.
    std::uint32_t changed = invariants_t::all_stations;
    if (held_any_) {
      changed = differing_stations(now_, held_, reread);
      if (changed == 0 && same_but_stations(now_, held_)) return nullptr;
    }
    const char* const broken = invariants_.check(now_, changed);
    held_any_ = broken == nullptr;
    if (held_any_) keep_as_held(changed);
    return broken;
  }

 private:
  // held_ = now_, as far as the comparisons above read them: of the
  // stations, those that differ from held_ there (`changed`; all of them at
  // the first check); the others are equal to held_'s in every field the
  // comparisons read (a whole copy was a tenth of a check). The threads,
  // read again at every call, whole.
  void keep_as_held(std::uint32_t stations) noexcept {
    for (std::size_t i = 0; i < station_count; ++i) {
      if (((stations >> i) & 1U) != 0) held_.stations[i] = now_.stations[i];
    }
    held_.aboard = now_.aboard;
    held_.train_load = now_.train_load;
    held_.travelers = now_.travelers;
  }

  invariants_t invariants_;
  system_state_t now_;  // stations as read after the last step that touched each
  bool read_ = false;   // now_ holds every station
  std::array<std::optional<std::uint8_t>, station_count> bits_{};  // footprint_bit
  system_state_t held_;  // the last state every invariant held in
  bool held_any_ = false;
};

system_checker_t checker;

}  // namespace

system_state_t system_state() noexcept {
  system_state_t state;
  for (const address_t a : running_order) state.stations[index(a)] = railway(a).view();
  read_threads(state);
  return state;
}

const char* check_system_invariants() noexcept { return checker.check(nullptr); }

const char* check_system_invariants_after(const sim::step_record_t& step) noexcept {
  return checker.check(&step);
}

bool check_table(std::string_view table, std::string& error) {
  // The program never trims its lines: a trimmed one is a fault here.
  table::table_reader_t reader(table::trimmed_t::refused);
  try {
    while (!table.empty()) {
      const std::size_t end = table.find('\n');
      if (end == std::string_view::npos) {
        error =
            "line " + std::to_string(reader.lines_read() + 1) + " is not whole (no end of line)";
        return false;
      }
      reader.take(table.substr(0, end));
      table.remove_prefix(end + 1);
    }
    reader.finish();
  } catch (const table::table_error_t& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace railroad::check
