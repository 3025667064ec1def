// The rules of the line on whole tables: every seeded table keeps them, and
// each rule has a planted fault of its own, a table changed in one place,
// that breaks it alone.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check/invariants.hpp"
#include "check/system_program.hpp"
#include "check/table_rules.hpp"
#include "sim/run_in_child.hpp"
#include "support/table.hpp"
#include "table/table.hpp"

namespace railroad::check {
namespace {

// The stays of the system's travelers, in seconds: easy 10, littlemore 11,
// normal 12, hard 13, harder 14, evenharder 15, mostofall 16, goofy 9.
line_rules_t stays() {
  line_rules_t r;
  r.stay_seconds = {0, 10, 11, 12, 13, 14, 15, 16, 9};
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// The index of the first line that starts with `stamp` (7 columns) and holds `text`.
std::size_t find(const std::vector<std::string>& lines, int stamp, const std::string& text) {
  std::string field = std::to_string(stamp);
  field.insert(0, 7 - field.size(), ' ');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(field, 0) == 0 && lines[i].find(text) != std::string::npos) return i;
  }
  ADD_FAILURE() << "no line at " << stamp << " with " << text;
  return 0;
}

std::string restamped(const std::string& line, int stamp) {
  std::string field = std::to_string(stamp);
  field.insert(0, 7 - field.size(), ' ');
  return field + line.substr(7);
}

TEST(TableRules, SeededTablesKeepThem) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const sim::run_result_t r = sim::run_system(3600, seed);
    ASSERT_EQ(r.status, 0);
    std::string error;
    EXPECT_TRUE(check_table(r.out, error)) << "seed " << seed << ": " << error;
    EXPECT_TRUE(check_rules(r.out, stays(), error)) << "seed " << seed << ": " << error;
  }
}

struct fault_t {
  const char* rule;
  std::function<void(std::vector<std::string>&)> plant;
  std::string error;  // what check_rules says, from its start
};

TEST(TableRules, EachRuleFiresOnItsPlantedFault) {
  // Seed 2's first 200 s: the README's sample, calls and trips of every kind.
  const std::string table = sim::run_system(200, 2).out;
  {
    std::string error;
    ASSERT_TRUE(check_rules(table, stays(), error)) << error;
  }
  const std::vector<fault_t> faults = {
      {"a call off the timetable",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 3, "VICENZA   [");
         l[i] = restamped(l[i], 4);
       },
       "the train calls at VICENZA at 4 s; the timetable has it at 3 s"},
      {"a first trip missing",
       [](std::vector<std::string>& l) {
         l.erase(l.begin() + static_cast<long>(find(l, 0, "|     8")));
       },
       "traveler 8's first trip is missing"},
      {"a first trip not at 0 s",
       [](std::vector<std::string>& l) {
         const std::size_t first = find(l, 0, "|     8");
         const std::string line = restamped(l[first], 3);
         l.erase(l.begin() + static_cast<long>(first));
         l.insert(l.begin() + static_cast<long>(find(l, 3, "VICENZA   [")), line);
       },
       "traveler 8's first trip starts at 3 s, not at 0 s"},
      {"a trip before its stay is over",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 21, "|     2    PADOVA");
         l[i] = restamped(l[i], 20);
       },
       "traveler 2's trip starts at 20 s, not its stay after the call that let it off (21 s)"},
      {"a trip after its stay is over",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 21, "|     2    PADOVA");
         l[i] = restamped(l[i], 22);
         std::swap(l[i], l[i + 1]);  // after the line at 26 s would go backwards: keep the order
       },
       "traveler 2's trip due at 21 s is missing"},
      {"a traveler left behind with room aboard",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 10, "PADOVA    [");
         l[i] = testing::status_line(10, "PADOVA ", " 1 6").substr(0, 32) + "\n";
       },
       "traveler 2 was left behind with room aboard at VICENZA at 3 s"},
  };
  const std::vector<std::string> lines = lines_of(table);
  for (const fault_t& f : faults) {
    std::vector<std::string> changed = lines;
    f.plant(changed);
    std::string error;
    EXPECT_FALSE(check_rules(joined(changed), stays(), error)) << f.rule;
    const std::size_t colon = error.find(": ");
    EXPECT_EQ(error.substr(colon == std::string::npos ? 0 : colon + 2, f.error.size()), f.error)
        << f.rule << ": " << error;
    // The explorer's one reading: the reader's error, where it has one, first.
    std::string two;
    if (check_table(joined(changed), two)) two = error;
    std::string at_once;
    EXPECT_FALSE(check_table_and_rules(joined(changed), stays(), at_once)) << f.rule;
    EXPECT_EQ(at_once, two) << f.rule;
  }
}

// The one reading that the explorer's end check makes gives what
// check_table and then check_rules give: a rule broken early loses to the
// reader's error later in the table, and to a line cut short.
TEST(TableRules, OneReadingAgreesWithTheTwo) {
  const std::string table = sim::run_system(200, 2).out;
  std::vector<std::string> lines = lines_of(table);
  const std::size_t call = find(lines, 3, "VICENZA   [");
  lines[call] = restamped(lines[call], 4);  // a rule broken early
  const std::string rule_broken = joined(lines);
  const std::vector<std::string> cases = {
      table,
      rule_broken,
      rule_broken.substr(0, rule_broken.size() - 1),  // and the last line cut short
      rule_broken + "not a line of the table\n",      // and a line the reader refuses
      table.substr(0, table.size() / 2 + 3),          // only cut short
  };
  for (const std::string& t : cases) {
    std::string two;
    const bool ok = check_table(t, two) && check_rules(t, stays(), two);
    std::string one;
    EXPECT_EQ(check_table_and_rules(t, stays(), one), ok) << two;
    EXPECT_EQ(one, ok ? std::string() : two);
  }
}

// The same reading piece by piece, as the explorer with states merged makes
// it: the verdict of the whole check on every table of the case above and on
// each planted fault, with the table cut anywhere (mid-line too) and a copy
// taken at every cut reading on in place of the original. Copies of readers
// that have read different beginnings of the same day agree on their keys
// exactly when they take what follows alike; a reader that found a fault
// has the key of every other that did.
TEST(TableRules, ReadingPieceByPieceAgreesWithTheWholeCheck) {
  const std::string table = sim::run_system(200, 2).out;
  std::vector<std::string> lines = lines_of(table);
  const std::size_t call = find(lines, 3, "VICENZA   [");
  lines[call] = restamped(lines[call], 4);
  const std::string rule_broken = joined(lines);
  std::vector<std::string> left = lines_of(table);
  left[find(left, 10, "PADOVA    [")] =
      testing::status_line(10, "PADOVA ", " 1 6").substr(0, 32) + "\n";
  const std::vector<std::string> cases = {
      table,
      rule_broken,
      joined(left),
      rule_broken.substr(0, rule_broken.size() - 1),
      table.substr(0, table.size() - 1),  // the last line cut short
      rule_broken + "not a line of the table\n",
      table.substr(0, 40),  // the header cut short
      "",
  };
  for (const std::string& t : cases) {
    std::string whole;
    const bool ok = check_table_and_rules(t, stays(), whole);
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{61}, t.size() + 1}) {
      std::optional<table_and_rules_reader_t> reader;
      reader.emplace(stays());
      bool going = true;
      for (std::size_t at = 0; at < t.size() && going; at += step) {
        table_and_rules_reader_t copy = reader->copy();
        EXPECT_EQ(copy.key(), reader->key());
        going = copy.take(std::string_view(t).substr(at, step));
        reader.emplace(std::move(copy));
      }
      const bool read_ok = going && reader->finish();
      EXPECT_EQ(read_ok, ok) << "pieces of " << step << ": " << whole << " / " << reader->error();
      EXPECT_EQ(reader->error().empty(), ok) << reader->error();
    }
  }
  // Keys: the same table read twice agree; one reader that has gone wrong
  // and another that has gone wrong elsewhere agree; a right one and a
  // wrong one do not.
  table_and_rules_reader_t a(stays());
  table_and_rules_reader_t b(stays());
  EXPECT_TRUE(a.take(table));
  EXPECT_TRUE(b.take(table));
  EXPECT_EQ(a.key(), b.key());
  table_and_rules_reader_t wrong(stays());
  EXPECT_FALSE(wrong.take(rule_broken));
  table_and_rules_reader_t also_wrong(stays());
  EXPECT_FALSE(also_wrong.take(joined(left)));
  EXPECT_EQ(wrong.key(), also_wrong.key());
  EXPECT_NE(a.key(), wrong.key());
  // Readers at different points of the same day differ.
  table_and_rules_reader_t half(stays());
  EXPECT_TRUE(half.take(table.substr(0, table.rfind('\n', table.size() / 2) + 1)));
  EXPECT_NE(half.key(), a.key());
}

// The system's outcome read as the table is written gives what the whole
// table gives, on time and late: at every cut of a table read piece by piece
// (mid-line too, a copy at every cut reading on in place of the original),
// settled() is outcome_settled of what came so far and outcome() the
// program's outcome of it; also where a line the reader refuses comes
// between the first call at PADOVA and the next, and after.
TEST(TableRules, OutcomeReadAsWrittenAgreesWithTheWholeTable) {
  const explore::explored_program_t system = explored_system();
  const std::string table = sim::run_system(60, 3).out;
  std::vector<std::string> lines = lines_of(table);
  const std::string bad = "not a line of the table\n";
  // Refused after the first call at PADOVA, before the next call tells who boarded.
  std::vector<std::string> early = lines;
  early.insert(early.begin() + static_cast<std::ptrdiff_t>(find(lines, 10, "PADOVA    [") + 1),
               bad);
  const std::vector<std::string> cases = {table, joined(early), table + bad,
                                          sim::run_system(40, 8).out};
  for (const time_span_t late :
       {time_span_t::from_nanoseconds(-1), concurrency::milliseconds(200)}) {
    system.program.lateness(late);
    for (const std::string& t : cases) {
      for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{61}}) {
        std::unique_ptr<explore::outcome_reader_t> reader = system.outcome_reader();
        bool settles = false;
        for (std::size_t at = 0;; at += step) {
          const std::string_view so_far = std::string_view(t).substr(0, std::min(at, t.size()));
          EXPECT_EQ(reader->settled(), system.outcome_settled(so_far)) << at << " of " << t;
          settles = settles || reader->settled();
          char whole[64] = {};
          char read[64] = {};
          system.program.outcome(so_far, whole, sizeof whole);
          reader->outcome(read, sizeof read);
          EXPECT_STREQ(read, whole) << at << " of " << t;
          if (at >= t.size()) break;
          std::unique_ptr<explore::outcome_reader_t> copy = reader->copy();
          copy->take(std::string_view(t).substr(at, step));
          reader = std::move(copy);
        }
        // The first circuit and more settles it; a table refused early, never.
        if (&t == &cases[0]) {
          EXPECT_TRUE(settles);
        } else if (&t == &cases[1]) {
          EXPECT_FALSE(settles);
        }
      }
    }
  }
  system.program.lateness(time_span_t::from_nanoseconds(-1));
}

// The keys leave out the order of the first traveler lines where nothing
// reads it: two travelers bound to wait at different stations, swapped, read
// to equal keys (checker and outcome reader alike) and the same verdicts;
// two at the same station, swapped, queue in the other order: their keys differ.
TEST(TableRules, KeysKeepOnlyTheOrderOfArrivalThatIsRead) {
  const explore::explored_program_t system = explored_system();
  const std::vector<std::string> lines = lines_of(sim::run_system(60, 3).out);
  const auto from = [&lines](std::size_t i) { return lines[i].substr(lines[i].find('|') + 11, 7); };
  // The traveler lines at 0 s, before the first status line.
  std::size_t apart = 0;
  std::size_t together = 0;
  for (std::size_t i = 3; i < 10; ++i) {
    if (apart == 0 && from(i) != from(2)) apart = i;
    if (together == 0 && from(i) == from(2)) together = i;
  }
  ASSERT_NE(apart, 0U);
  ASSERT_NE(together, 0U);
  const std::size_t first_call = find(lines, 0, "VERONA    [");
  const auto swapped = [&lines](std::size_t a, std::size_t b) {
    std::vector<std::string> out = lines;
    std::swap(out[a], out[b]);
    return out;
  };
  const auto head = [first_call](const std::vector<std::string>& l) {
    return joined({l.begin(), l.begin() + static_cast<std::ptrdiff_t>(first_call + 1)});
  };
  const auto checker_key = [](const std::string& text) {
    table_and_rules_reader_t r(stays());
    EXPECT_TRUE(r.take(text));
    return r.key();
  };
  const auto reader_key = [&system](const std::string& text) {
    std::unique_ptr<explore::outcome_reader_t> r = system.outcome_reader();
    r->take(text);
    return r->key();
  };
  const std::string mine = head(lines);
  const std::string other_station = head(swapped(2, apart));
  const std::string same_station = head(swapped(2, together));
  EXPECT_EQ(checker_key(mine), checker_key(other_station));
  EXPECT_EQ(reader_key(mine), reader_key(other_station));
  EXPECT_NE(checker_key(mine), checker_key(same_station));
  EXPECT_NE(reader_key(mine), reader_key(same_station));
  std::string why;
  EXPECT_TRUE(check_table_and_rules(joined(swapped(2, apart)), stays(), why)) << why;
  char a[64] = {};
  char b[64] = {};
  system.program.outcome(joined(lines), a, sizeof a);
  system.program.outcome(joined(swapped(2, apart)), b, sizeof b);
  EXPECT_STREQ(a, b);
}

// The boarding rules at one call, on waiters of the tests' own: a call at
// 42 s, waiters with the stamps of their traveler lines.
TEST(TableRules, BoardingRulesFireOnTheirPlantedFaults) {
  const auto set = [](std::initializer_list<int> ids) {
    table::traveler_set_t s;
    for (const int id : ids) s.insert(id);
    return s;
  };
  struct case_t {
    const char* name;
    std::vector<waiter_t> waiters;
    table::traveler_set_t boarded;
    bool full;
    std::string fault;  // empty: the rules hold
  };
  const std::vector<case_t> cases = {
      {"the longest waiting boards, the train leaves full",
       {{8, 0, true}, {2, 21, false}},
       set({8}),
       true,
       ""},
      {"out of turn: the later one boards, the earlier is left",
       {{8, 0, true}, {2, 21, false}},
       set({2}),
       true,
       "traveler 2 boarded ahead of traveler 8, who had waited longer,"},
      {"left behind with room aboard",
       {{8, 0, true}, {2, 21, false}},
       set({8}),
       false,
       "traveler 2 was left behind with room aboard"},
      {"one moment, either order",
       {{3, 0, true}, {5, 0, true}, {8, 0, true}},
       set({5, 8}),
       true,
       ""},
      {"came as the train called: not left behind", {{2, 42, false}}, set({}), false, ""},
      {"the first trips come before the first call",
       {{1, 0, true}},
       set({}),
       false,
       "traveler 1 was left behind with room aboard"},
  };
  for (const case_t& c : cases) {
    const table::stamp_t call =
        std::string(c.name).find("first call") != std::string::npos ? 0 : 42;
    EXPECT_EQ(boarding_fault(call, c.waiters, c.boarded, c.full), c.fault) << c.name;
  }
}

// With threads up to 0.2 s late the rules allow what lateness can do (a
// traveler line a second after its stay, a traveler left at VERONA who may
// have queued after the call at 0.1 s) and still catch the planted faults
// that lateness cannot explain.
TEST(TableRules, LateThreadsAllowWhatLatenessCanDo) {
  const std::string table = sim::run_system(200, 2).out;
  line_rules_t late = stays();
  late.late_ns = 200'000'000;
  struct case_t {
    const char* what;
    std::function<void(std::vector<std::string>&)> plant;
    bool on_time;       // the rules on time keep it
    std::string error;  // what they say with lateness, from its start; empty: kept
  };
  const std::vector<case_t> cases = {
      {"the table as written", [](std::vector<std::string>&) {}, true, ""},
      {"a trip a second after its stay",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 21, "|     2    PADOVA");
         l[i] = restamped(l[i], 22);
       },
       false, ""},
      {"a trip two seconds after its stay",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 21, "|     2    PADOVA");
         l[i] = restamped(l[i], 23);
         std::swap(l[i], l[i + 1]);
       },
       false, "traveler 2's trip due at 21 s is missing"},
      {"a trip before its stay is over",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 21, "|     2    PADOVA");
         l[i] = restamped(l[i], 20);
       },
       false,
       "traveler 2's trip starts at 20 s, not from its stay after the call that let it off (21 "
       "s) to 22 s"},
      {"a call off the timetable",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 3, "VICENZA   [");
         l[i] = restamped(l[i], 4);
       },
       false, "the train calls at VICENZA at 4 s; the timetable has it at 3 s, at most 3 s"},
      {"a first trip not at 0 s",
       [](std::vector<std::string>& l) {
         const std::size_t first = find(l, 0, "|     8");
         const std::string line = restamped(l[first], 3);
         l.erase(l.begin() + static_cast<long>(first));
         l.insert(l.begin() + static_cast<long>(find(l, 3, "VICENZA   [")), line);
       },
       false, "traveler 8's first trip starts at 3 s, not from 0 s to 0 s"},
      {"a late traveler left at VERONA",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 3, "VICENZA   [");
         l[i] = testing::status_line(3, "VICENZA", " 6").substr(0, 32) + "\n";
         l.resize(i + 1);
       },
       false, ""},
      {"a traveler left behind with room aboard",
       [](std::vector<std::string>& l) {
         const std::size_t i = find(l, 10, "PADOVA    [");
         l[i] = testing::status_line(10, "PADOVA ", " 1 6").substr(0, 32) + "\n";
       },
       false, "traveler 2 was left behind with room aboard at VICENZA at 3 s"},
  };
  const std::vector<std::string> lines = lines_of(table);
  for (const case_t& c : cases) {
    std::vector<std::string> changed = lines;
    c.plant(changed);
    const std::string t = joined(changed);
    std::string error;
    EXPECT_EQ(check_rules(t, stays(), error), c.on_time) << c.what << ": " << error;
    error.clear();
    EXPECT_EQ(check_rules(t, late, error), c.error.empty()) << c.what << ": " << error;
    const std::size_t colon = error.find(": ");
    EXPECT_EQ(error.substr(colon == std::string::npos ? 0 : colon + 2, c.error.size()), c.error)
        << c.what << ": " << error;
  }
}

TEST(TableRules, LateBoardingRulesTrustOnlyWhatIsCertain) {
  // A call due at 42.1 s; waiters that queued by some time, their trips
  // begun no earlier than another.
  const auto set = [](std::initializer_list<int> ids) {
    table::traveler_set_t s;
    for (const int id : ids) s.insert(id);
    return s;
  };
  constexpr std::int64_t s = 1'000'000'000;
  constexpr std::int64_t due = 42 * s + s / 10;
  const auto waiter = [](int id, std::int64_t ready, std::int64_t by) {
    return waiter_t{id, 0, false, ready, by};
  };
  struct case_t {
    const char* what;
    std::vector<waiter_t> waiters;
    table::traveler_set_t boarded;
    bool full;
    std::string error;
  };
  const std::vector<case_t> cases = {
      {"queued before the call, left with room",
       {waiter(1, 40 * s, 41 * s)},
       set({}),
       false,
       "traveler 1 was left behind with room aboard"},
      {"may have queued after the call", {waiter(1, 42 * s, due)}, set({}), false, ""},
      {"one certainly first, passed over",
       {waiter(1, 40 * s, 41 * s), waiter(2, 41 * s + s / 2, 42 * s)},
       set({2}),
       true,
       "traveler 2 boarded ahead of traveler 1, who had waited longer,"},
      {"two whose order is not certain",
       {waiter(1, 40 * s, 41 * s), waiter(2, 40 * s + s / 2, 42 * s)},
       set({2}),
       true,
       ""},
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(late_boarding_fault(due, c.waiters, c.boarded, c.full), c.error) << c.what;
  }
}

}  // namespace
}  // namespace railroad::check
