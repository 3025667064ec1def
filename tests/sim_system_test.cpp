// The whole system, unchanged, on the simulated platform: its first minute line
// for line, a whole simulated day against the rules of the table, the end of
// the stamp's range, a train held up for longer than a leg, and railroad-sim.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "check/invariants.hpp"
#include "concurrency/platform.hpp"
#include "output/text_output.hpp"
#include "railroad.hpp"
#include "sim/run_in_child.hpp"
#include "sim/schedule.hpp"
#include "sim/sim_platform.hpp"
#include "startup.hpp"
#include "support/table.hpp"

namespace railroad::sim {
namespace {

using check::check_system_invariants;
using check::kept_first_come_first_served;

// The line as this test knows it, written out independently of the system.
enum station_t { VERONA, VICENZA, PADOVA, MESTRE, VENEZIA };
const std::array<std::string, 5> names = {"VERONA ", "VICENZA", "PADOVA ", "MESTRE ", "VENEZIA"};
const std::array<int, 5> offsets = {0, 3, 10, 14, 16};  // stamps of the first circuit

struct traveler_t {
  station_t home;
  station_t work;
  int stay_seconds;
};
const std::array<traveler_t, 9> roster = {{{VERONA, VERONA, 0},  // [0] unused
                                           {VERONA, VENEZIA, 10},
                                           {VICENZA, PADOVA, 11},
                                           {PADOVA, VERONA, 12},
                                           {VENEZIA, VICENZA, 13},
                                           {PADOVA, VERONA, 14},
                                           {VERONA, MESTRE, 15},
                                           {MESTRE, VICENZA, 16},
                                           {PADOVA, VERONA, 9}}};

const std::string& header_1 = testing::header_1_text;
const std::string& header_2 = testing::header_2_text;

std::string stamp(int seconds) {
  std::string digits = std::to_string(seconds);
  return std::string(7 - digits.size(), ' ') + digits;
}

std::string status_line(int seconds, station_t at, const std::vector<int>& aboard) {
  std::string line = stamp(seconds) + " " + names[static_cast<std::size_t>(at)] + "   [";
  for (const int id : aboard) line += " " + std::to_string(id);
  line += " ]";
  line += std::string(12 - 2 * aboard.size() - 2, ' ') + "|";
  return line;
}

std::string traveler_line(int seconds, int id, station_t from, station_t to) {
  return stamp(seconds) + std::string(24, ' ') + "|    " + " " + std::to_string(id) + "    " +
         names[static_cast<std::size_t>(from)] + " " + names[static_cast<std::size_t>(to)];
}

// One line of the table, read back; nothing for a line that is not exactly a
// status line or a traveler line.
struct line_t {
  bool is_status = false;
  int seconds = 0;
  station_t station = VERONA;  // status: where the train calls
  std::vector<int> aboard;     // status: as printed
  int id = 0;                  // traveler
  station_t from = VERONA;
  station_t to = VERONA;
};

std::optional<station_t> station_named(const std::string& name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<station_t>(i);
  }
  return std::nullopt;
}

std::optional<line_t> parse(const std::string& text) {
  line_t line;
  std::istringstream in(text.substr(0, 7));
  if (!(in >> line.seconds) || line.seconds < 0) return std::nullopt;
  if (text.size() == 32 && text[18] == '[') {
    line.is_status = true;
    const auto at = station_named(text.substr(8, 7));
    if (!at) return std::nullopt;
    line.station = *at;
    std::istringstream list(text.substr(19, 12));
    for (int id = 0; list >> id;) line.aboard.push_back(id);
    if (line.aboard.size() > 5) return std::nullopt;
    if (status_line(line.seconds, line.station, line.aboard) != text) return std::nullopt;
    return line;
  }
  if (text.size() == 57) {
    std::istringstream id(text.substr(36, 2));
    const auto from = station_named(text.substr(42, 7));
    const auto to = station_named(text.substr(50, 7));
    if (!(id >> line.id) || !from || !to) return std::nullopt;
    line.from = *from;
    line.to = *to;
    if (traveler_line(line.seconds, line.id, line.from, line.to) != text) return std::nullopt;
    return line;
  }
  return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(out.substr(begin, end - begin));
  }
  EXPECT_EQ(begin, out.size()) << "the output ends in a whole line";
  return lines;
}

// Follows the table line by line and checks it against the rules of the line:
// format, timetable, capacity, first come first served boarding, every rider
// let off at its destination, and each traveler's trips and stays, and that
// every traveler whose stay has ended writes its next line. The train always
// sleeps, so the simulated platform never reports a traveler stuck for ever as
// a deadlock: only the table shows it.
class table_checker_t {
 public:
  // Checks one line; false (after reporting) at the first fault.
  bool check(std::size_t number, const std::string& text) {
    const auto line = parse(text);
    if (!line) return fail(number, text, "neither a status line nor a traveler line");
    // A line stamped after a traveler's next line fell due: that traveler is
    // late, and on the simulated clock, which stands still while any thread
    // can run, late means stuck.
    for (int id = 1; id <= 8; ++id) {
      const person_t& p = people_[static_cast<std::size_t>(id)];
      const int due =
          p.trips == 0 ? 0 : p.let_off_at + roster[static_cast<std::size_t>(id)].stay_seconds;
      const bool waiting_to_set_out = p.state == state_t::at_home || p.state == state_t::staying;
      if (waiting_to_set_out && line->seconds > due) {
        return fail(number, text,
                    "traveler " + std::to_string(id) + " did not write its next line, due at " +
                        std::to_string(due));
      }
    }
    return line->is_status ? check_status(number, text, *line)
                           : check_traveler(number, text, *line);
  }
  [[nodiscard]] std::size_t calls() const { return calls_; }

 private:
  enum class state_t { at_home, queued, riding, staying };
  struct person_t {
    state_t state = state_t::at_home;
    int trips = 0;
    station_t from = VERONA;
    station_t to = VERONA;
    int let_off_at = 0;  // stamp of the call where the last ride ended
    int queued_at = 0;   // stamp of the line of its latest trip
  };

  bool fail(std::size_t number, const std::string& text, const std::string& why) {
    ADD_FAILURE() << "line " << number << " \"" << text << "\": " << why;
    return false;
  }

  bool check_status(std::size_t number, const std::string& text, const line_t& line) {
    const std::size_t circuit = calls_ / 5;
    const std::size_t leg = calls_ % 5;
    ++calls_;
    if (line.station != static_cast<station_t>(leg)) return fail(number, text, "station order");
    if (line.seconds != offsets[leg] + 32 * static_cast<int>(circuit)) {
      return fail(number, text, "off the timetable");
    }
    if (line.aboard.size() > 4) return fail(number, text, "more than 4 aboard");
    if (!std::is_sorted(line.aboard.begin(), line.aboard.end()) ||
        std::adjacent_find(line.aboard.begin(), line.aboard.end()) != line.aboard.end()) {
      return fail(number, text, "aboard list not ascending");
    }
    for (const int id : line.aboard) {
      if (id < 1 || id > 8) return fail(number, text, "no such traveler");
    }
    // Who boarded at the train's last call, among those who wrote their line
    // for that station since. A traveler may lose its turn between its line
    // and its queue, so the order of lines is not the order of the queue; but
    // no simulated time passes in between, so one whose stamp is earlier than
    // the call's was queued before the call, ahead of every later stamp.
    std::set<int> aboard(line.aboard.begin(), line.aboard.end());
    std::vector<int>& queue = queues_[last_station_];
    std::vector<int> left;
    int latest_boarded = -1;
    for (const int id : queue) {
      person_t& p = people_[static_cast<std::size_t>(id)];
      if (aboard.count(id) != 0 && calls_ > 1) {
        p.state = state_t::riding;
        latest_boarded = std::max(latest_boarded, p.queued_at);
      } else {
        left.push_back(id);
      }
    }
    for (const int id : left) {
      const int queued_at = people_[static_cast<std::size_t>(id)].queued_at;
      if (calls_ > 1 && queued_at < last_call_seconds_) {
        if (aboard.size() < 4) {
          return fail(number, text, "a waiting traveler was left behind with room aboard");
        }
        if (queued_at < latest_boarded) {
          return fail(number, text, "a later arrival boarded before an earlier one");
        }
      }
    }
    queue = left;
    for (int id = 1; id <= 8; ++id) {
      const bool riding = people_[static_cast<std::size_t>(id)].state == state_t::riding;
      if (riding != (aboard.count(id) != 0)) {
        return fail(number, text,
                    "traveler " + std::to_string(id) + (riding ? " missing" : " aboard unasked"));
      }
    }
    // Every rider bound here gets off at this call.
    for (const int id : line.aboard) {
      person_t& p = people_[static_cast<std::size_t>(id)];
      if (p.to == line.station) {
        p.state = state_t::staying;
        p.let_off_at = line.seconds;
      }
    }
    last_station_ = line.station;
    last_call_seconds_ = line.seconds;
    return true;
  }

  bool check_traveler(std::size_t number, const std::string& text, const line_t& line) {
    if (line.id < 1 || line.id > 8) return fail(number, text, "no such traveler");
    if (line.seconds < last_traveler_seconds_) return fail(number, text, "stamp went back");
    last_traveler_seconds_ = line.seconds;
    person_t& p = people_[static_cast<std::size_t>(line.id)];
    const traveler_t& t = roster[static_cast<std::size_t>(line.id)];
    const bool homeward = p.trips % 2 == 1;
    if (line.from != (homeward ? t.work : t.home) || line.to != (homeward ? t.home : t.work)) {
      return fail(number, text, "trips do not alternate home to work, work to home");
    }
    if (p.trips == 0
            ? (p.state != state_t::at_home || line.seconds != 0)
            : (p.state != state_t::staying || line.seconds != p.let_off_at + t.stay_seconds)) {
      return fail(number, text, "not the stamp of the call where it got off plus its stay");
    }
    ++p.trips;
    p.state = state_t::queued;
    p.from = line.from;
    p.to = line.to;
    p.queued_at = line.seconds;
    queues_[line.from].push_back(line.id);
    return true;
  }

  std::array<person_t, 9> people_{};
  std::map<station_t, std::vector<int>> queues_;
  station_t last_station_ = VERONA;
  int last_call_seconds_ = 0;  // stamp of the call at last_station_
  std::size_t calls_ = 0;
  int last_traveler_seconds_ = 0;
};

// Checks a whole output; returns its lines.
std::vector<std::string> check_table(const std::string& out, std::size_t* calls = nullptr) {
  const std::vector<std::string> lines = lines_of(out);
  EXPECT_GE(lines.size(), 2U);
  if (lines.size() < 2) return lines;
  EXPECT_EQ(lines[0], header_1);
  EXPECT_EQ(lines[1], header_2);
  table_checker_t checker;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!checker.check(i + 1, lines[i])) break;
  }
  if (calls != nullptr) *calls = checker.calls();
  return lines;
}

// `out` as it would read had traveler `id` stuck for ever once its stay
// ended at `from_seconds` or later: none of its lines from then on, and never
// aboard again. Every other rule of the table still holds.
std::string with_traveler_stuck(const std::string& out, int id, int from_seconds) {
  std::string stuck_out;
  bool stuck = false;
  for (const std::string& text : lines_of(out)) {
    auto line = parse(text);
    if (line && !line->is_status && line->id == id && line->seconds >= from_seconds) stuck = true;
    if (stuck && line && !line->is_status && line->id == id) continue;
    if (stuck && line && line->is_status) {
      std::erase(line->aboard, id);
      stuck_out += status_line(line->seconds, line->station, line->aboard) + "\n";
      continue;
    }
    stuck_out += text + "\n";
  }
  return stuck_out;
}

// The first 51 s, given the PADOVA traveler who misses the first train.
std::vector<std::string> first_minute(int third) {
  std::vector<int> riders;
  for (const int id : {3, 5, 8}) {
    if (id != third) riders.push_back(id);
  }
  const auto with = [&](std::vector<int> ids) {
    ids.insert(ids.end(), riders.begin(), riders.end());
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto is_rider = [&](int id) { return id != third; };
  std::vector<std::string> t;
  for (int id = 1; id <= 8; ++id) {
    t.push_back(traveler_line(0, id, roster[static_cast<std::size_t>(id)].home,
                              roster[static_cast<std::size_t>(id)].work));
  }
  t.push_back(status_line(0, VERONA, {}));
  t.push_back(status_line(3, VICENZA, {1, 6}));
  t.push_back(status_line(10, PADOVA, {1, 2, 6}));
  t.push_back(status_line(14, MESTRE, with({1, 6})));
  t.push_back(status_line(16, VENEZIA, with({1, 7})));
  t.push_back(traveler_line(21, 2, PADOVA, VICENZA));
  t.push_back(traveler_line(26, 1, VENEZIA, VERONA));
  t.push_back(traveler_line(29, 6, MESTRE, VERONA));
  t.push_back(status_line(32, VERONA, with({4, 7})));
  t.push_back(status_line(35, VICENZA, {4, 7}));
  if (is_rider(8)) t.push_back(traveler_line(41, 8, VERONA, PADOVA));
  t.push_back(status_line(42, PADOVA, {}));
  if (is_rider(3)) t.push_back(traveler_line(44, 3, VERONA, PADOVA));
  t.push_back(status_line(46, MESTRE, {2, third}));
  if (is_rider(5)) t.push_back(traveler_line(46, 5, VERONA, PADOVA));
  std::vector<int> last_call = {2, 6, third};
  std::sort(last_call.begin(), last_call.end());
  t.push_back(status_line(48, VENEZIA, last_call));
  t.push_back(traveler_line(48, 4, VICENZA, VENEZIA));
  t.push_back(traveler_line(51, 7, VICENZA, MESTRE));
  return t;
}

// Lines due at the same second may come in either order: compare in order of
// stamps, lines of one stamp as a set.
std::vector<std::string> by_stamp(std::vector<std::string> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, 7) < b.substr(0, 7) || (a.substr(0, 7) == b.substr(0, 7) && a < b);
  });
  return lines;
}

// The PADOVA traveler not among the riders at MESTRE, 14 s; 0 if none.
int third_of(const std::vector<std::string>& lines) {
  for (const std::string& text : lines) {
    const auto line = parse(text);
    if (line && line->is_status && line->station == MESTRE) {
      for (const int id : {3, 5, 8}) {
        if (std::find(line->aboard.begin(), line->aboard.end(), id) == line->aboard.end()) {
          return id;
        }
      }
      return 0;
    }
  }
  return 0;
}

class FirstMinute : public ::testing::TestWithParam<int> {};

TEST_P(FirstMinute, IsTheTableLineForLine) {
  const int third = GetParam();
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const run_result_t r = run_system(51.5, seed);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
    std::vector<std::string> lines = check_table(r.out);
    ASSERT_GE(lines.size(), 2U);
    if (third_of(lines) != third) continue;
    lines.erase(lines.begin(), lines.begin() + 2);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_LE(lines[i - 1].substr(0, 7), lines[i].substr(0, 7)) << "stamps in order";
    }
    EXPECT_EQ(by_stamp(lines), by_stamp(first_minute(third))) << "seed " << seed << "\n" << r.out;
    return;
  }
  FAIL() << "no seed up to 200 leaves traveler " << third << " behind at PADOVA";
}

INSTANTIATE_TEST_SUITE_P(EachThird, FirstMinute, ::testing::Values(3, 5, 8));

// A traveler may lose its turn between its line and its queue: in some seeded
// run a PADOVA traveler that wrote its line later than another queues ahead
// of it and takes the first train's last seat, leaving the earlier one behind.
TEST(FirstMinute, ATravelerThatPrintedLaterCanBoardFirst) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const run_result_t r = run_system(16.5, seed);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = check_table(r.out);
    std::vector<int> printed;  // the PADOVA travelers in the order of their lines
    for (const std::string& text : lines) {
      const auto line = parse(text);
      if (line && !line->is_status && line->from == PADOVA) printed.push_back(line->id);
    }
    ASSERT_EQ(printed.size(), 3U) << r.out;
    const int third = third_of(lines);
    ASSERT_NE(third, 0) << r.out;
    if (third != printed.back()) {
      SUCCEED() << "seed " << seed << ": traveler " << third << " printed before traveler "
                << printed.back() << " and was left behind";
      return;
    }
  }
  FAIL() << "no seed up to 300 lets a later PADOVA line board first";
}

TEST(SimulatedDay, SameSeedSameBytesOtherSeedOtherTable) {
  const run_result_t a = run_system(86400, 7);
  const run_result_t b = run_system(86400, 7);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  std::set<std::string> tables;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) tables.insert(run_system(600, seed).out);
  EXPECT_GT(tables.size(), 1U);
}

// Under the seeded chooser a thread's fiber makes the host's choice itself
// and switches straight to the thread drawn; the same chooser given as an
// observer goes through the host at every step. Both give the same table.
seeded_chooser_t through_host[] = {seeded_chooser_t(1), seeded_chooser_t(2), seeded_chooser_t(3)};

TEST(SimulatedDay, SeedsChooseOnTheFibersAsOnTheHost) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    run_options_t options;
    options.length = concurrency::milliseconds(86'400'000);
    options.seed = seed;
    const run_result_t on_fibers = run_in_child(options);
    options.observer = &through_host[seed - 1];
    const run_result_t on_host = run_in_child(options);
    ASSERT_EQ(on_fibers.status, 0) << on_fibers.err;
    ASSERT_EQ(on_host.status, 0) << on_host.err;
    EXPECT_FALSE(on_fibers.out.empty());
    EXPECT_TRUE(on_fibers.out == on_host.out) << "seed " << seed;  // a day: no diff printed
  }
}

// The tables of seeds 1 .. 20, for 600 s and for the whole day, are the
// bytes they have always been: a change to how the platform runs threads or
// where it lets them switch must not change what a seed chooses. With fine
// steps too: the seeded chooser lets a thread go on at a fine point.
struct seeded_table_t {
  double seconds;
  std::uint64_t seed;
  std::uint64_t hash;  // FNV-1a 64 of the table
  std::size_t size;
};

std::vector<seeded_table_t> seeded_tables() {
  std::ifstream in(std::string(RAILROAD_FIXTURES) + "/seed-tables.txt");
  std::vector<seeded_table_t> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    seeded_table_t row{};
    fields >> row.seconds >> row.seed >> std::hex >> row.hash >> std::dec >> row.size;
    if (fields) rows.push_back(row);
  }
  return rows;
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

class SeededTables : public ::testing::TestWithParam<std::tuple<double, bool>> {};

TEST_P(SeededTables, AreTheBytesOfTheFixture) {
  const auto [seconds, fine_steps] = GetParam();
  int checked = 0;
  for (const seeded_table_t& row : seeded_tables()) {
    if (row.seconds != seconds) continue;
    const run_result_t r = run_system(row.seconds, row.seed, fine_steps);
    ASSERT_EQ(r.status, 0) << "seed " << row.seed << ": " << r.err;
    EXPECT_EQ(r.out.size(), row.size) << "seed " << row.seed;
    EXPECT_EQ(fnv1a(r.out), row.hash) << "seed " << row.seed;
    ++checked;
  }
  EXPECT_EQ(checked, 20) << "the fixture has seeds 1 .. 20 for this span";
}

INSTANTIATE_TEST_SUITE_P(Spans, SeededTables,
                         ::testing::Combine(::testing::Values(600.0, 86400.0), ::testing::Bool()));

TEST(SimulatedDay, KeepsEveryRuleOfTheTable) {
  const run_result_t r = run_system(86400, 1);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::size_t calls = 0;
  const std::vector<std::string> lines = check_table(r.out, &calls);
  // 2700 circuits; VERONA at 86 400.1 s is past the end.
  EXPECT_EQ(calls, 13500U);
  EXPECT_GT(lines.size(), 27000U);
  // A traveler stuck for ever after a stay would be noticed.
  EXPECT_NONFATAL_FAILURE((void)check_table(with_traveler_stuck(r.out, 2, 40'000)),
                          "traveler 2 did not write its next line");
}

TEST(SimulatedDay, StampRunsOutJustAfterTheFirstDay) {
  const run_result_t r = run_system(86500, 1);
  EXPECT_EQ(r.status, 1);
  // The first line due 86 400.5 s or later trips it: the train's status line
  // at VICENZA, due 86 403.1 s (no traveler line falls due in between); the
  // stamp's leading space never reaches the output.
  EXPECT_EQ(r.err, "railroad: range error: elapsed seconds 86403 out of range 0 .. 86400\n");
  const std::vector<std::string> lines = check_table(r.out);
  std::optional<line_t> last_call;
  for (const std::string& text : lines) {
    const auto line = parse(text);
    if (line && line->is_status) last_call = line;
    if (line) {
      EXPECT_LE(line->seconds, 86400);
    }
  }
  ASSERT_TRUE(last_call);
  EXPECT_EQ(last_call->station, VERONA);
  EXPECT_EQ(last_call->seconds, 86400);
}

// The end of the first day as the documentation tells it: the first line due
// 86 400.5 s or later is the train's call at VICENZA, due 86 403.1 s. A run that
// stops a nanosecond before it ends with status 0; one that reaches it ends with
// the range error, and the table of both is the same up to there.
TEST(SimulatedDay, FirstLineBeyondTheStampIsTheCallAtVicenza) {
  const std::uint64_t seed = 2;  // another day than the test above
  const run_result_t under = run_system(86403.099999999, seed);
  const run_result_t over = run_system(86403.1, seed);
  EXPECT_EQ(under.status, 0) << under.err;
  EXPECT_EQ(under.err, "");
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, "railroad: range error: elapsed seconds 86403 out of range 0 .. 86400\n");
  EXPECT_EQ(over.out, under.out);
  EXPECT_EQ(run_system(86400.5, seed).out, under.out) << "nothing falls due in between";
}

// Holds the train at its first status line at VICENZA until 12 s after it was
// due, past the calls due at PADOVA and MESTRE. Status lines are written
// outside every monitor; traveler lines pass through the printer's, so only
// status lines ('[' in column 19) may be held.
void stalling_sink(std::string_view line) noexcept {
  static bool held = false;
  if (!held && line.size() > 18 && line[18] == '[' && line.substr(8, 7) == "VICENZA") {
    held = true;
    auto& p = concurrency::platform();
    p.sleep_until(p.now() + concurrency::milliseconds(12'000));
  }
  output::write_to_stdout(line);
}

TEST(SimulatedDay, HeldTrainMakesItsOverdueCallsThenKeepsTime) {
  run_options_t options;
  options.length = concurrency::milliseconds(200'000);
  options.before = [] { output::use_line_sink(stalling_sink); };
  const run_result_t r = run_in_child(options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<int, station_t>> calls;
  std::map<int, int> second_trip;  // stamp of each traveler's second line
  std::map<int, int> trips;
  for (const std::string& text : lines_of(r.out)) {
    const auto line = parse(text);
    if (line && line->is_status) calls.emplace_back(line->seconds, line->station);
    if (line && !line->is_status && ++trips[line->id] == 2) second_trip[line->id] = line->seconds;
  }
  // Stays count from the late calls: littlemore, let off by the PADOVA call
  // made at 15.1 s, stays 11 s; evenharder, let off at MESTRE then, 15 s.
  EXPECT_EQ(second_trip[2], 26);
  EXPECT_EQ(second_trip[6], 30);
  ASSERT_GE(calls.size(), 10U);
  // VICENZA keeps the stamp taken before the hold; PADOVA (due 10.1 s) and
  // MESTRE (due 14.1 s) follow at once, at 15.1 s; VENEZIA is on time.
  const std::vector<std::pair<int, station_t>> first = {
      {0, VERONA}, {3, VICENZA}, {15, PADOVA}, {15, MESTRE}, {16, VENEZIA}};
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 5), first);
  for (std::size_t k = 5; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].second, static_cast<station_t>(k % 5)) << k;
    EXPECT_EQ(calls[k].first, offsets[k % 5] + 32 * static_cast<int>(k / 5)) << k;
  }
}

// Checks the invariants after every step of a run whose threads it picks at
// random; the first violation ends the child with status 1 and the message.
class checking_observer_t final : public schedule_observer_t {
 public:
  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    return runnable[generator.below(static_cast<std::uint32_t>(n))];
  }
  void step_done(const step_record_t& s) noexcept override {
    ++steps;
    if (s.locks_held != 0) return;  // a thread is mid-operation inside a monitor
    if (const char* const broken = check_system_invariants()) {
      const std::string_view text(broken);
      (void)::write(STDERR_FILENO, text.data(), text.size());
      ::_exit(1);
    }
  }
  void clock_jumped(std::int64_t, std::uint32_t) noexcept override {}

  generator_t generator{1};
  std::uint64_t steps = 0;
};
checking_observer_t checking;

TEST(Invariants, HoldAfterEveryStepOfRandomSchedules) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    run_options_t options;
    options.length = concurrency::milliseconds(1'200'000);
    options.observer = &checking;
    options.before = [seed] { checking.generator = generator_t(seed); };
    options.at_end = []() noexcept {
      // About 60 steps a circuit: the checks really ran.
      if (checking.steps < 1000) ::_exit(4);
    };
    const run_result_t r = run_in_child(options);
    ASSERT_EQ(r.status, 0) << "seed " << seed << ": " << r.err;
    std::string error;
    EXPECT_TRUE(railroad::check::check_table(r.out, error)) << "seed " << seed << ": " << error;
    check_table(r.out);
  }
}

TEST(Invariants, FindAFaultPutIntoTheState) {
  // A traveler marked aboard that never boarded.
  run_options_t options;
  options.length = concurrency::milliseconds(20'000);
  options.observer = &checking;
  options.body = [] {
    start_up();
    en_route[traveler_id_t(3)] = true;
  };
  const run_result_t r = run_in_child(options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "a traveler aboard waits in no alight queue: traveler 3");
}

TEST(Invariants, FirstComeFirstServedRule) {
  struct case_t {
    std::vector<std::int32_t> seen;
    std::vector<std::int32_t> now;
    bool kept;
  };
  const case_t cases[] = {
      {{}, {}, true},
      {{}, {3, 5}, true},             // new calls
      {{3, 5, 8}, {5, 8}, true},      // the oldest served
      {{3, 5, 8}, {8, 1}, true},      // two served, one more came
      {{3, 5}, {}, true},             // all served
      {{3, 5, 8}, {3, 8}, false},     // one from the middle
      {{3, 5, 8}, {5, 3, 8}, false},  // reordered
      {{3, 5}, {8, 3, 5}, false},     // a newcomer ahead of older calls
      {{3, 5}, {3}, false},           // the newer one served first
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(kept_first_come_first_served(c.seen, c.now), c.kept)
        << ::testing::PrintToString(c.seen) << " then " << ::testing::PrintToString(c.now);
  }
}

TEST(Invariants, TableRules) {
  const std::string h = header_1 + "\n" + header_2 + "\n";
  const std::string call = status_line(0, VERONA, {}) + "\n";
  const std::string rider = traveler_line(3, 6, VERONA, MESTRE) + "\n";
  const std::string first_rider = traveler_line(0, 6, VERONA, MESTRE) + "\n";
  struct case_t {
    std::string table;
    std::string error;  // empty: well formed
  };
  const case_t cases[] = {
      {h, ""},
      {h + first_rider + call + status_line(3, VICENZA, {6}) + "\n", ""},
      {"", "line 1: empty input, no table"},
      {header_1 + "\n", "line 2: the table ends after its first header line"},
      {call + h, "line 1: the table begins with its two header lines"},
      {h + call.substr(0, 20), "line 3 is not whole (no end of line)"},
      {h + rider + call, "line 4: stamps go backwards: 0 after 3"},
      {h + status_line(3, VICENZA, {6, 1}) + "\n",
       "line 3: status line: travelers aboard not in ascending order"},
      {h + "garbage\n", "line 3: not a line of the table: \"garbage\""},
      // What the lines say, not only their form, through the one reader.
      {h + first_rider + call + status_line(3, VICENZA, {6, 7}) + "\n",
       "line 5: traveler 7 is aboard but was not waiting at VERONA"},
      {h + status_line(0, VICENZA, {}) + "\n", "line 3: the train's first call is at VICENZA"},
      // The program never trims its lines.
      {h + traveler_line(0, 3, PADOVA, VERONA).substr(0, 56) + "\n",
       "line 3: wrong width: 56 characters"},
  };
  for (const case_t& c : cases) {
    std::string error;
    EXPECT_EQ(railroad::check::check_table(c.table, error), c.error.empty()) << c.table;
    if (!c.error.empty()) {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
  }
}

#ifdef RAILROAD_SIM_TOOL
run_result_t run_tool(std::vector<const char*> args) {
  run_options_t options;
  options.body = [args]() mutable {
    args.insert(args.begin(), RAILROAD_SIM_TOOL);
    args.push_back(nullptr);
    ::execv(RAILROAD_SIM_TOOL, const_cast<char* const*>(args.data()));
    ::_exit(127);
  };
  return run_in_child(options);
}

TEST(RailroadSim, WritesTheSimulatedTable) {
  const run_result_t tool = run_tool({"51.5", "3"});
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.err, "");
  EXPECT_EQ(tool.out, run_system(51.5, 3).out);
  EXPECT_EQ(run_tool({"51.5"}).out, run_system(51.5, 1).out);
  const run_result_t zero = run_tool({"0"});
  EXPECT_EQ(zero.status, 0);
  EXPECT_EQ(lines_of(zero.out).size(), 10U) << "headers and the eight first traveler lines";
}

// Picks at random and keeps every choice made among two or more threads.
class recording_observer_t final : public schedule_observer_t {
 public:
  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    const std::uint8_t pick = runnable[generator.below(static_cast<std::uint32_t>(n))];
    if (n > 1 && count < choices.size()) choices[count++] = pick;
    return pick;
  }
  void step_done(const step_record_t&) noexcept override {}
  void clock_jumped(std::int64_t, std::uint32_t) noexcept override {}

  generator_t generator{11};
  std::array<std::uint8_t, 1 << 16> choices{};
  std::size_t count = 0;
};
recording_observer_t recording;
std::string schedule_path;

TEST(RailroadSim, ReplaysASchedule) {
  char path[] = "/tmp/railroad-schedule-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  schedule_path = path;
  run_options_t options;
  options.length = concurrency::milliseconds(51'500);
  options.observer = &recording;
  options.at_end = []() noexcept {
    schedule_t s;
    s.choices.assign(recording.choices.begin(),
                     recording.choices.begin() + static_cast<std::ptrdiff_t>(recording.count));
    std::FILE* f = std::fopen(schedule_path.c_str(), "w");
    const std::string text = format_schedule(s, "a random schedule");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  const run_result_t recorded = run_in_child(options);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const run_result_t replayed = run_tool({"--schedule", path, "51.5"});
  ::unlink(path);
  EXPECT_EQ(replayed.status, 0) << replayed.err.substr(replayed.err.size() - 400);
  EXPECT_EQ(replayed.out, recorded.out);
  // One line per step, the jumps of the clock, and the end.
  EXPECT_EQ(replayed.err.rfind("step 0 at 0.000000000 s: main, start", 0), 0U) << replayed.err;
  EXPECT_NE(replayed.err.find("the_train, procedure call PADOVA, writes PADOVA system_time"),
            std::string::npos);
  EXPECT_NE(replayed.err.find("clock jumps to 0.100000000 s, waking the_train\n"),
            std::string::npos);
  const std::string end = "choices used\n";
  ASSERT_GE(replayed.err.size(), end.size());
  EXPECT_EQ(replayed.err.substr(replayed.err.size() - end.size()), end);
}

TEST(RailroadSim, RefusesBadSchedules) {
  char path[] = "/tmp/railroad-schedule-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string cannot_run = "1\n";  // at the first choice the train is asleep
  ASSERT_EQ(::write(fd, cannot_run.data(), cannot_run.size()), 2);
  ::close(fd);
  const run_result_t r = run_tool({"--schedule", path, "5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("railroad-sim: choice 1 of the schedule (1) cannot run; runnable: 2 3 4"),
            std::string::npos)
      << r.err;
  // The choice is found unrunnable only as the run reaches it: standard error
  // says how much of standard output the schedule led to.
  EXPECT_EQ(r.out.size(), 111U) << "the two header lines";
  EXPECT_NE(r.err.find("railroad-sim: standard output holds what the schedule led to before that "
                       "choice: 2 lines, 111 bytes\n"),
            std::string::npos)
      << r.err;
  const run_result_t missing = run_tool({"--schedule", "/nonexistent/schedule", "5"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "railroad-sim: \"/nonexistent/schedule\": No such file or directory\n");
  ::unlink(path);
}

// What a schedule file can hold that is no schedule: refused before any line
// is written, with the word at fault escaped and cut short, after reading no
// more than a bounded line.
TEST(RailroadSim, RefusesBadScheduleFilesBeforeRunning) {
  const std::string dir = ::testing::TempDir() + "railroad-schedules";
  ::mkdir(dir.c_str(), 0700);
  const auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  };
  struct case_t {
    std::string path;
    std::string error;  // after "railroad-sim: \"PATH\": "
  };
  const std::vector<case_t> cases = {
      {dir, "is a directory"},
      // A slot of the platform, but no thread of the system (main, the train, 8 travelers).
      {file("ten", "1 2\n10\n"), "line 2: \"10\" is not a thread slot (0 .. 9)"},
      {file("escape", "2 \x1b[2J\x07\n"),
       "line 1: \"\\x1b[2J\\x07\" is not a thread slot (0 .. 9)"},
      {file("nul", std::string("3 \0 4\n", 6)), "line 1: \"\\x00\" is not a thread slot (0 .. 9)"},
      {file("long-word", "1 " + std::string(100, '7') + "\n"),
       "line 1: \"" + std::string(64, '7') + "...\" is not a thread slot (0 .. 9)"},
      {file("long-line", "# " + std::string(5000, 'c') + "\n"),
       "line 1: longer than 4096 characters"},
      // No line feed at all, for ever: refused at the first bad word.
      {"/dev/zero", "line 1: \"" +
                        [] {
                          std::string x;
                          for (int i = 0; i < 64; ++i) x += "\\x00";
                          return x;
                        }() +
                        "...\" is not a thread slot (0 .. 9)"},
  };
  for (const case_t& c : cases) {
    const run_result_t r = run_tool({"--schedule", c.path.c_str(), "5"});
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, "railroad-sim: \"" + c.path + "\": " + c.error + "\n");
  }
}

// --schedule's command line: one line saying why, then its usage line.
TEST(RailroadSim, SaysWhyAScheduleCommandLineIsRefused) {
  struct case_t {
    std::vector<const char*> args;
    const char* error;
  };
  const std::vector<case_t> cases = {
      {{"--schedule"}, "--schedule needs a FILE"},
      {{"--schedule", "f"}, "missing SECONDS"},
      {{"--schedule", "f", "x"},
       "invalid SECONDS 'x': a decimal number from 0 to 1000000000 expected"},
      {{"--schedule", "f", "5", "6"},
       "unexpected argument '6': a run along a schedule takes no SEED"},
      {{"--schedule=", "5"}, "--schedule needs a FILE"},
      {{"--schedule", "f", "--schedule", "g", "5"}, "one --schedule only"},
  };
  for (const case_t& c : cases) {
    const run_result_t bad = run_tool(c.args);
    EXPECT_EQ(bad.status, 2) << c.error;
    EXPECT_EQ(bad.err, std::string("railroad-sim: ") + c.error +
                           "\nusage: railroad-sim --schedule FILE SECONDS\n");
  }
}

TEST(RailroadSim, RefusesBadArgumentsWithOneLineAndTheUsage) {
  struct case_t {
    std::vector<const char*> args;
    const char* error;
  };
  const std::vector<case_t> cases = {
      {{}, "missing SECONDS"},
      {{"x"}, "invalid SECONDS 'x': a decimal number from 0 to 1000000000 expected"},
      {{"-1"}, "invalid SECONDS '-1': a decimal number from 0 to 1000000000 expected"},
      {{"1,5"}, "invalid SECONDS '1,5': a decimal number from 0 to 1000000000 expected"},
      {{"1000000000.5"},
       "invalid SECONDS '1000000000.5': a decimal number from 0 to 1000000000 expected"},
      {{"1", "-2"},
       "invalid SEED '-2': an unsigned integer from 0 to 18446744073709551615 expected"},
      {{"1", ""}, "invalid SEED '': an unsigned integer from 0 to 18446744073709551615 expected"},
      {{"1", "2", "3"}, "unexpected argument '3'"},
      {{"-x", "1"}, "unknown option '-x'"},
      {{"1", "--seed=2"}, "unknown option '--seed=2'"},
      {{"\x1b]0;x\x07"},
       "invalid SECONDS '\\x1b]0;x\\x07': a decimal number from 0 to 1000000000 expected"},
      {{"1", "--\x1b[2J"}, "unknown option '--\\x1b[2J'"},
  };
  for (const case_t& c : cases) {
    const run_result_t r = run_tool(c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              std::string("railroad-sim: ") + c.error + "\nusage: railroad-sim SECONDS [SEED]\n");
  }
}

TEST(RailroadSim, HelpAndVersionGoToStandardOutput) {
  for (const auto& args : std::vector<std::vector<const char*>>{
           {"--help"}, {"-h"}, {"51", "--help"}, {"x", "-h", "--version"}}) {
    const run_result_t r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: railroad-sim SECONDS [SEED]\n", 0), 0U) << r.out;
    for (const char* item : {"\n  SECONDS ", "\n  SEED ", "\n  --help ", "\n  --version ",
                             "1000000000", "18446744073709551615"}) {
      EXPECT_NE(r.out.find(item), std::string::npos) << item;
    }
  }
  for (const auto& args :
       std::vector<std::vector<const char*>>{{"--version"}, {"1", "--version"}}) {
    const run_result_t r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "railroad-sim (railroad) " RAILROAD_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}
#endif

}  // namespace
}  // namespace railroad::sim
