// The stations of `railway`: letting travelers off and on as the train calls.
//
// The test plays the train itself, calling the three procedures in the
// train's order, and starts travelers one at a time, each queued (parked)
// before the next comes, so the order of arrival is known. The stations are
// created once per process; every test leaves every station empty: each of
// its travelers got off again and the train has departed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "railroad-station.hpp"
#include "railroad.hpp"
#include "support/caller.hpp"
#include "support/test_platform.hpp"

namespace railroad {
namespace {

using testing::caller_t;
using testing::test_platform_t;

constexpr address_t VERONA = address_t::VERONA;
constexpr address_t VICENZA = address_t::VICENZA;
constexpr address_t PADOVA = address_t::PADOVA;
constexpr address_t MESTRE = address_t::MESTRE;
constexpr address_t VENEZIA = address_t::VENEZIA;

void start_once() {
  static const bool started = [] {
    start_line_model();
    start_stations();
    return true;
  }();
  (void)started;
}

using flags_t = std::array<bool, population + 1>;  // [0] unused

flags_t flags() {
  flags_t f{};
  for (int id = 1; id <= population; ++id)
    f[static_cast<std::size_t>(id)] = en_route[traveler_id_t(id)];
  return f;
}

// The flags with exactly `ids` set.
flags_t aboard(std::initializer_list<int> ids) {
  flags_t f{};
  for (const int id : ids) f[static_cast<std::size_t>(id)] = true;
  return f;
}

// One traveler's trip: transfer at `from`, then a look at system_time.
class rider_t {
 public:
  rider_t(address_t from, address_t to, int id)
      : caller_("t" + std::to_string(id), [this, from, to, id] {
          railway(from).transfer(to, id);
          seen_.store(system_time.load().nanoseconds());
        }) {}

  [[nodiscard]] bool returned() const noexcept { return caller_.returned(); }
  std::string join() { return caller_.join(); }
  // system_time as the traveler saw it right after its call returned.
  [[nodiscard]] std::int64_t seen() const noexcept { return seen_.load(); }

 private:
  std::atomic<std::int64_t> seen_{-1};
  caller_t caller_;
};
using riders_t = std::vector<std::unique_ptr<rider_t>>;

class Station : public ::testing::Test {
 protected:
  Station() { start_once(); }

  void TearDown() override { EXPECT_EQ(flags(), flags_t{}) << "a traveler is still aboard"; }

  // Starts a traveler and returns once its call is parked.
  std::unique_ptr<rider_t> rider(address_t from, address_t to, int id) {
    const int before = platform_.parks_begun();
    auto r = std::make_unique<rider_t>(from, to, id);
    EXPECT_TRUE(platform_.wait_for_parks(before + 1)) << "traveler " << id << " never parked";
    return r;
  }

  // The train's whole call at `a`, arriving with `load`; gives back the load
  // it leaves with.
  static int stop_at(address_t a, int load) {
    railway(a).calling(load_t(load));
    railway(a).boarding();
    return railway(a).departing().value();
  }

  test_platform_t platform_;
};

TEST_F(Station, WorkedExampleOneOffTwoOnTwoLeftWaiting) {
  riders_t aboard_already;
  aboard_already.push_back(rider(VERONA, MESTRE, 1));
  aboard_already.push_back(rider(VERONA, VENEZIA, 2));
  aboard_already.push_back(rider(VERONA, VENEZIA, 3));
  ASSERT_EQ(stop_at(VERONA, 0), 3);

  riders_t waiting;
  for (int id = 4; id <= 7; ++id) waiting.push_back(rider(MESTRE, VENEZIA, id));

  const auto reading = time_point_t::from_nanoseconds(123'456'789);
  platform_.freeze_clock(reading);
  railway(MESTRE).calling(load_t(3));
  platform_.thaw_clock();
  EXPECT_EQ(system_time.load(), reading);
  EXPECT_EQ(flags(), aboard({2, 3}));
  EXPECT_EQ(aboard_already[0]->join(), "");
  EXPECT_EQ(aboard_already[0]->seen(), reading.nanoseconds());  // set before it got off

  railway(MESTRE).boarding();
  EXPECT_EQ(flags(), aboard({2, 3, 4, 5}));
  EXPECT_EQ(railway(MESTRE).departing().value(), 4);

  EXPECT_EQ(stop_at(VENEZIA, 4), 0);
  EXPECT_EQ(stop_at(MESTRE, 0), 2);  // the two left waiting
  EXPECT_EQ(flags(), aboard({6, 7}));
  EXPECT_EQ(stop_at(VENEZIA, 2), 0);
  for (auto& r : aboard_already) EXPECT_EQ(r->join(), "");
  for (auto& r : waiting) EXPECT_EQ(r->join(), "");
}

TEST_F(Station, TravelersFindingNoRoomKeepTheirOrderAndHeadTheQueueNextTime) {
  riders_t riders;
  for (int id = 1; id <= 6; ++id) riders.push_back(rider(PADOVA, VENEZIA, id));
  EXPECT_EQ(stop_at(PADOVA, 2), 4);
  EXPECT_EQ(flags(), aboard({1, 2}));
  riders.push_back(rider(PADOVA, VENEZIA, 7));  // arrives after the train left
  EXPECT_EQ(stop_at(VENEZIA, 4), 2);
  EXPECT_EQ(flags(), flags_t{});

  EXPECT_EQ(stop_at(PADOVA, 2), 4);
  EXPECT_EQ(flags(), aboard({3, 4}));
  EXPECT_EQ(stop_at(VENEZIA, 4), 2);

  EXPECT_EQ(stop_at(PADOVA, 0), 3);
  EXPECT_EQ(flags(), aboard({5, 6, 7}));
  EXPECT_EQ(stop_at(VENEZIA, 3), 0);
  for (auto& r : riders) EXPECT_EQ(r->join(), "");
}

TEST_F(Station, FullTrainTakesNobody) {
  auto r = rider(VICENZA, PADOVA, 1);
  EXPECT_EQ(stop_at(VICENZA, 4), 4);
  EXPECT_EQ(flags(), flags_t{});

  EXPECT_EQ(stop_at(VICENZA, 0), 1);
  EXPECT_EQ(flags(), aboard({1}));
  EXPECT_EQ(stop_at(PADOVA, 1), 0);
  EXPECT_EQ(r->join(), "");
}

TEST_F(Station, TransferWhileBoardingIsOpenBoardsAtOnceIfThereIsRoom) {
  struct case_t {
    int load;
    bool boards;
  };
  for (const case_t c : {case_t{0, true}, case_t{3, true}, case_t{4, false}}) {
    SCOPED_TRACE(c.load);
    railway(VERONA).calling(load_t(c.load));
    railway(VERONA).boarding();
    auto r = rider(VERONA, MESTRE, 8);  // parked: queued here or, aboard, at MESTRE
    EXPECT_EQ(flags(), c.boards ? aboard({8}) : flags_t{});
    const int load = railway(VERONA).departing().value();
    EXPECT_EQ(load, c.boards ? c.load + 1 : c.load);
    if (!c.boards) {
      EXPECT_EQ(stop_at(VERONA, 0), 1);  // the train's next call there
      EXPECT_EQ(flags(), aboard({8}));
      EXPECT_EQ(stop_at(MESTRE, 1), 0);
    } else {
      EXPECT_EQ(stop_at(MESTRE, load), c.load);
    }
    EXPECT_EQ(r->join(), "");
  }
}

TEST_F(Station, TravelerBoundForItsOwnStationRidesAFullCircuit) {
  auto r = rider(VICENZA, VICENZA, 5);
  EXPECT_EQ(stop_at(VICENZA, 0), 1);
  for (const address_t a : {PADOVA, MESTRE, VENEZIA, VERONA}) {
    EXPECT_EQ(stop_at(a, 1), 1);
    EXPECT_EQ(flags(), aboard({5}));
  }
  EXPECT_FALSE(r->returned());

  railway(VICENZA).calling(load_t(1));
  EXPECT_EQ(flags(), flags_t{});
  EXPECT_EQ(r->join(), "");
  railway(VICENZA).boarding();
  EXPECT_EQ(railway(VICENZA).departing().value(), 0);
}

TEST_F(Station, CallingWithNobodyToLetOffStoresTheLoadAndTheClockReading) {
  auto r = rider(PADOVA, MESTRE, 2);
  const auto reading = time_point_t::from_nanoseconds(987'654'321);
  platform_.freeze_clock(reading);
  railway(PADOVA).calling(load_t(3));
  platform_.thaw_clock();
  EXPECT_EQ(system_time.load(), reading);
  EXPECT_EQ(flags(), flags_t{});  // boarding is not open yet
  railway(PADOVA).boarding();
  EXPECT_EQ(flags(), aboard({2}));
  EXPECT_EQ(railway(PADOVA).departing().value(), 4);
  EXPECT_EQ(stop_at(MESTRE, 4), 3);
  EXPECT_EQ(r->join(), "");
}

TEST_F(Station, LetsOffEveryoneBoundThereInTheOrderTheyWereHandedOver) {
  riders_t riders;
  for (int id = 1; id <= 3; ++id) riders.push_back(rider(VERONA, VENEZIA, id));
  EXPECT_EQ(stop_at(VERONA, 0), 3);
  riders.push_back(rider(MESTRE, VENEZIA, 4));
  EXPECT_EQ(stop_at(MESTRE, 3), 4);

  platform_.clear_released();
  railway(VENEZIA).calling(load_t(4));
  EXPECT_EQ(platform_.released(), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(flags(), flags_t{});
  railway(VENEZIA).boarding();
  EXPECT_EQ(railway(VENEZIA).departing().value(), 0);
  for (auto& r : riders) EXPECT_EQ(r->join(), "");
}

TEST_F(Station, BadTravelerNumberIsARangeErrorThatChangesNothing) {
  // Queued: the error goes to that traveler, and the station serves the rest.
  auto first = rider(MESTRE, VENEZIA, 3);
  auto bad = rider(MESTRE, VENEZIA, 9);
  auto last = rider(MESTRE, VENEZIA, 4);
  railway(MESTRE).calling(load_t(0));
  EXPECT_NO_THROW(railway(MESTRE).boarding());
  EXPECT_EQ(bad->join(), "traveler number 9 out of range 1 .. 8");
  EXPECT_EQ(flags(), aboard({3, 4}));
  EXPECT_EQ(railway(MESTRE).departing().value(), 2);  // no seat taken by nobody

  // Served at once, within the caller's own call; one per call of the train,
  // so that a seat wrongly taken shows in the load given back.
  for (const std::int32_t id : {0, 9, -1, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(id);
    railway(MESTRE).calling(load_t(2));
    railway(MESTRE).boarding();
    EXPECT_THROW(railway(MESTRE).transfer(VENEZIA, id), range_error_t);
    EXPECT_EQ(flags(), aboard({3, 4}));
    EXPECT_EQ(railway(MESTRE).departing().value(), 2);
  }

  EXPECT_EQ(stop_at(VENEZIA, 2), 0);
  EXPECT_EQ(first->join(), "");
  EXPECT_EQ(last->join(), "");
}

TEST_F(Station, LoadAndFlagsStayInStepWithManyTravelersAtOnce) {
  // Eight travelers commute back and forth while the test plays the train,
  // calling at each station in running order. After each departure the load
  // given back is the number of flags set, and never above capacity.
  constexpr int trips = 40;
  std::atomic<int> finished{0};
  std::vector<std::thread> travelers;
  for (int id = 1; id <= population; ++id) {
    travelers.emplace_back([id, &finished] {
      const auto home = static_cast<address_t>(id % 5);
      const auto work = static_cast<address_t>((id * 2 + 1) % 5);  // home itself for 4
      address_t from = home;
      address_t to = work;
      for (int trip = 0; trip < trips; ++trip) {
        railway(from).transfer(to, id);
        (void)system_time.load();
        std::swap(from, to);
      }
      finished.fetch_add(1);
    });
  }
  int load = 0;
  int out_of_step = 0;
  while (finished.load() < population) {
    for (const address_t a : running_order) {
      load = stop_at(a, load);
      int set = 0;
      for (const bool f : flags()) set += f ? 1 : 0;
      if (set != load || load > capacity.value()) ++out_of_step;
    }
  }
  for (auto& t : travelers) t.join();
  EXPECT_EQ(out_of_step, 0);
  EXPECT_EQ(load, 0);
}

}  // namespace
}  // namespace railroad
