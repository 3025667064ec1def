#include "railroad-travelers.hpp"

#include <cassert>
#include <optional>

#include "concurrency/thread.hpp"
#include "railroad-traveler.hpp"

namespace railroad {
namespace {

using enum address_t;

// Each traveler's stay in milliseconds, by id ([0] unused).
constexpr std::int32_t stays[population + 1] = {0,     10000, 11000, 12000, 13000,
                                                14000, 15000, 16000, 9000};

// Members are created in declaration order, which is the roster's order.
struct roster_t {
  traveler_t easy{1, VERONA, VENEZIA, stays[1], "easy"};
  traveler_t littlemore{2, VICENZA, PADOVA, stays[2], "littlemore"};
  traveler_t normal{3, PADOVA, VERONA, stays[3], "normal"};
  traveler_t hard{4, VENEZIA, VICENZA, stays[4], "hard"};
  traveler_t harder{5, PADOVA, VERONA, stays[5], "harder"};
  traveler_t evenharder{6, VERONA, MESTRE, stays[6], "evenharder"};
  traveler_t mostofall{7, MESTRE, VICENZA, stays[7], "mostofall"};
  traveler_t goofy{8, PADOVA, VERONA, stays[8], "goofy"};
};

std::optional<roster_t> roster;

}  // namespace

const traveler_t* traveler(std::int32_t id) noexcept {
  if (!roster.has_value() || id < 1 || id > population) return nullptr;
  // A table of the members, not of their addresses: no table built per call
  // (the explorer's checks ask for every traveler after every step).
  static constexpr traveler_t roster_t::*all[] = {
      &roster_t::easy,   &roster_t::littlemore, &roster_t::normal,    &roster_t::hard,
      &roster_t::harder, &roster_t::evenharder, &roster_t::mostofall, &roster_t::goofy};
  return &(*roster.*all[id - 1]);
}

std::int32_t roster_stay(std::int32_t id) noexcept {
  return id < 1 || id > population ? 0 : stays[id];
}

void start_travelers() {
  assert(!roster.has_value());
  // The loop below takes addresses inside the roster, so it has to be filled first.
  roster.emplace();
  concurrency::start_group_t group;
  for (traveler_t* t : {&roster->easy, &roster->littlemore, &roster->normal, &roster->hard,
                        &roster->harder, &roster->evenharder, &roster->mostofall, &roster->goofy}) {
    group.add(*t);
  }
  group.start();
}

}  // namespace railroad
