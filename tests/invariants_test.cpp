// Every invariant of the system shown to fire: a table of planted faults, each
// a row that breaks one invariant in an otherwise sound state and names the
// message the check must give. Deleting any one check fails its row.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "check/invariants.hpp"

namespace railroad::check {
namespace {

using sim::thread_state_t;
using enum address_t;

// A sound state between calls: nobody aboard, nobody waiting, every traveler
// staying (asleep), the train empty.
system_state_t sound() {
  system_state_t s;
  s.train_load = load_t(0);
  for (std::size_t i = 1; i <= population; ++i) s.travelers[i] = thread_state_t::asleep;
  return s;
}

station_view_t& at(system_state_t& s, address_t a) { return s.stations[index(a)]; }

// Traveler `id` waits in `a`'s transfer queue, bound for `to`.
void waits(system_state_t& s, address_t a, std::int32_t id, address_t to) {
  station_view_t& v = at(s, a);
  v.transfer[v.transfer_count++] = ride_t{to, id};
  s.travelers[static_cast<std::size_t>(id)] = thread_state_t::parked;
}

// Traveler `id` rides to `to`: aboard, in the alight queue there.
void rides(system_state_t& s, std::int32_t id, address_t to) {
  station_view_t& v = at(s, to);
  v.alight[v.alight_count++] = ride_t{to, id};
  s.aboard[static_cast<std::size_t>(id)] = true;
  s.travelers[static_cast<std::size_t>(id)] = thread_state_t::parked;
  s.train_load = load_t(static_cast<std::int8_t>(s.train_load->value() + 1));
}

struct fault_t {
  const char* name;
  std::function<void(system_state_t&)> plant;
  std::string message;
};

std::vector<fault_t> planted_faults() {
  return {
      {"boarding open at two stations",
       [](system_state_t& s) { at(s, VERONA).boarding_open = at(s, PADOVA).boarding_open = true; },
       "boarding is open at two stations"},
      {"boarding and alighting open at once",
       [](system_state_t& s) { at(s, MESTRE).boarding_open = at(s, MESTRE).alighting_open = true; },
       "boarding and alighting open at once at MESTRE"},
      {"an open guard with a waiter: boarding open, room aboard",
       [](system_state_t& s) {
         waits(s, PADOVA, 3, VERONA);
         at(s, PADOVA).boarding_open = true;
       },
       "a traveler waits with boarding open and room aboard at PADOVA"},
      {"an open guard with a waiter: alighting open",
       [](system_state_t& s) {
         rides(s, 2, PADOVA);
         at(s, PADOVA).alighting_open = true;
         at(s, PADOVA).load = load_t(1);
       },
       "a rider waits while alighting is open at PADOVA"},
      {"more calls queued than travelers",
       [](system_state_t& s) { at(s, VICENZA).transfer_count = population + 1; },
       "more calls queued than travelers at VICENZA"},
      {"a call of no traveler", [](system_state_t& s) { waits(s, VERONA, 0, MESTRE); },
       "a call of no traveler waits: 0"},
      {"a traveler in two queues",
       [](system_state_t& s) {
         waits(s, VERONA, 6, MESTRE);
         waits(s, PADOVA, 6, VERONA);
       },
       "a traveler waits in two queues: 6"},
      {"a rider bound elsewhere in an alight queue",
       [](system_state_t& s) {
         rides(s, 1, VENEZIA);
         at(s, VENEZIA).alight[0].destination = VERONA;
       },
       "a rider waits to alight where it is not bound: traveler 1"},
      {"aboard but in no alight queue",
       [](system_state_t& s) {
         s.aboard[4] = true;
         s.train_load = load_t(1);
       },
       "a traveler aboard waits in no alight queue: traveler 4"},
      {"waiting to alight but not aboard",
       [](system_state_t& s) {
         rides(s, 5, VERONA);
         s.aboard[5] = false;
       },
       "a traveler not aboard waits to alight: traveler 5"},
      {"blocked outside every queue",
       [](system_state_t& s) { s.travelers[7] = thread_state_t::parked; },
       "a traveler is blocked outside every queue: traveler 7"},
      {"in a queue but running",
       [](system_state_t& s) {
         waits(s, MESTRE, 7, VICENZA);
         s.travelers[7] = thread_state_t::runnable;
       },
       "a traveler in a queue is not blocked: traveler 7"},
      {"a traveler's thread ended",
       [](system_state_t& s) { s.travelers[8] = thread_state_t::finished; },
       "a traveler's thread has ended: traveler 8"},
      {"load differs from the travelers aboard, between calls",
       [](system_state_t& s) {
         rides(s, 3, VERONA);
         s.train_load = load_t(2);
       },
       "the load differs from the travelers aboard"},
      {"load differs from the travelers aboard, during a call (the station's count)",
       [](system_state_t& s) {
         rides(s, 3, VERONA);
         at(s, PADOVA).boarding_open = true;
         at(s, PADOVA).load = load_t(0);
       },
       "the load differs from the travelers aboard"},
      {"more than four aboard",
       [](system_state_t& s) {
         for (std::int32_t id = 1; id <= 5; ++id) rides(s, id, VENEZIA);
       },
       "more than 4 travelers aboard"},
  };
}

TEST(Invariants, EveryCheckFiresOnItsPlantedFault) {
  const std::vector<fault_t> faults = planted_faults();
  {
    invariants_t invariants;
    EXPECT_EQ(invariants.check(sound()), nullptr) << "the sound state itself";
  }
  for (const fault_t& f : faults) {
    system_state_t s = sound();
    f.plant(s);
    invariants_t invariants;
    const char* const broken = invariants.check(s);
    ASSERT_NE(broken, nullptr) << f.name;
    EXPECT_EQ(std::string(broken), f.message) << f.name;
  }
}

// The stations that differ between two states, a bit per index.
std::uint32_t stations_changed(const system_state_t& from, const system_state_t& to) {
  std::uint32_t changed = 0;
  for (std::size_t i = 0; i < station_count; ++i) {
    const station_view_t& a = from.stations[i];
    const station_view_t& b = to.stations[i];
    bool same = a.load == b.load && a.boarding_open == b.boarding_open &&
                a.alighting_open == b.alighting_open && a.transfer_count == b.transfer_count &&
                a.alight_count == b.alight_count;
    for (std::size_t k = 0; same && k < population; ++k) {
      same = a.transfer[k].id == b.transfer[k].id && a.alight[k].id == b.alight[k].id &&
             a.alight[k].destination == b.alight[k].destination;
    }
    if (!same) changed |= 1U << i;
  }
  return changed;
}

// After a state that held them, a check told which stations changed reads
// the others only for where their travelers wait, and finds every planted
// fault with the message a whole check gives; also a traveler placed in a
// changed station and still waiting in one checked before and unchanged.
TEST(Invariants, ACheckOfTheChangedStationsFindsWhatAWholeCheckFinds) {
  for (const fault_t& f : planted_faults()) {
    system_state_t s = sound();
    f.plant(s);
    invariants_t invariants;
    ASSERT_EQ(invariants.check(sound()), nullptr);
    const char* const broken = invariants.check(s, stations_changed(sound(), s));
    ASSERT_NE(broken, nullptr) << f.name;
    EXPECT_EQ(std::string(broken), f.message) << f.name;
  }
  // Traveler 3 waits at VENEZIA, checked last; then also at VERONA, checked
  // first and the only station changed.
  system_state_t before = sound();
  waits(before, VENEZIA, 3, PADOVA);
  system_state_t after = before;
  waits(after, VERONA, 3, PADOVA);
  invariants_t invariants;
  ASSERT_EQ(invariants.check(before), nullptr);
  ASSERT_EQ(stations_changed(before, after), 1U << index(VERONA));
  const char* const broken = invariants.check(after, stations_changed(before, after));
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(std::string(broken), "a traveler waits in two queues: 3");
}

// First come first served, over two checks: the later state must keep the
// rest of the queue the earlier one saw, in its order.
TEST(Invariants, FirstComeFirstServedFiresAcrossChecks) {
  struct case_t {
    const char* name;
    bool transfer;  // else the alight queue
    std::vector<std::int32_t> before;
    std::vector<std::int32_t> after;
    bool kept;
  };
  const std::vector<case_t> cases = {
      {"transfer: the oldest served", true, {3, 5, 8}, {5, 8}, true},
      {"transfer: a newer one served first", true, {3, 5, 8}, {3, 8}, false},
      {"transfer: reordered", true, {3, 5}, {5, 3}, false},
      {"transfer: a new call at the back", true, {3}, {3, 5}, true},
      {"alight: reordered", false, {1, 6}, {6, 1}, false},
      {"alight: the oldest off", false, {1, 6}, {6}, true},
  };
  for (const case_t& c : cases) {
    const auto state = [&](const std::vector<std::int32_t>& ids) {
      system_state_t s = sound();
      for (const std::int32_t id : ids) {
        if (c.transfer) {
          waits(s, PADOVA, id, VERONA);
        } else {
          rides(s, id, PADOVA);
        }
      }
      return s;
    };
    invariants_t invariants;
    ASSERT_EQ(invariants.check(state(c.before)), nullptr) << c.name;
    const char* const broken = invariants.check(state(c.after));
    if (c.kept) {
      EXPECT_EQ(broken, nullptr) << c.name << ": " << broken;
    } else {
      ASSERT_NE(broken, nullptr) << c.name;
      EXPECT_EQ(std::string(broken),
                std::string(c.transfer ? "a transfer queue" : "an alight queue") +
                    " was not served first come first served at PADOVA")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace railroad::check
