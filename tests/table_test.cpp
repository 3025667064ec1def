// The table reader on the first 51 s of a run (seed 62141 of railroad-sim, where
// traveler 8 is left at PADOVA at 10 s as in the README's sample), on input
// cut into any pieces, and on a table of bad inputs.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/table.hpp"
#include "table/colours.hpp"
#include "table/table.hpp"

namespace railroad::table {
namespace {

// Reads the whole table from disk afresh at each call. A file that does not open gives an empty
// string and no exception, so a wrong RAILROAD_FIXTURES shows up as tests failing on empty input.
std::string fixture() {
  std::ifstream in(std::string(RAILROAD_FIXTURES) + "/first-51-s.table");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One line of text for each event, so that a failed comparison prints readably. Boarded, left and
// alighted events carry the call they belong to, not the stamp of the line that revealed them:
// "board 4 16 VENEZIA" comes out with the line stamped 32.
std::string image(const event_t& e) {
  const auto at = [](const call_t& c) {
    return std::to_string(c.stamp) + " " + std::string(station_name(c.station));
  };
  switch (e.kind) {
    case event_kind_t::call:
      // The image of the riders brings its own leading blanks, so an empty train prints as "[ ]"
      // and travelers 1 and 6 as "[ 1 6 ]".
      return "call " + at(e.call) + " [" + e.call.aboard.image() + " ]";
    case event_kind_t::wait_begins:
      return "wait " + std::to_string(e.traveler) + " " + std::to_string(e.stamp) + " " +
             std::string(station_name(e.station)) + ">" + std::string(station_name(e.to));
    case event_kind_t::boarded:
      return "board " + std::to_string(e.traveler) + " " + at(e.call);
    case event_kind_t::left_behind:
      return "left " + std::to_string(e.traveler) + " " + at(e.call);
    case event_kind_t::alighted:
      return "off " + std::to_string(e.traveler) + " " + at(e.call);
  }
  // The switch has no default; a kind without a case of its own would end here and match no
  // expected text.
  return "?";
}

// Runs a text through a new reader and strings the events of all its lines together. A
// table_error_t passes through to the caller, so use it on tables that should read whole.
std::vector<std::string> events_of(const std::string& text) {
  table_reader_t reader;
  std::vector<std::string> out;
  std::istringstream in(text);
  read_table(in, reader, [&](const table_reader_t& r) {
    // events() holds what the latest line brought about, so it has to be copied out in the
    // callback, line by line.
    for (const auto& e : r.events()) out.push_back(image(e));
  });
  return out;
}

// A traveler set runs in ascending order, whatever the order of boarding: 5 gets on before 3 at
// PADOVA, yet the riders read 1, 3, 5. The waiting and pending lists keep the queue's order
// instead and are compared as they are.
std::vector<traveler_number_t> numbers(traveler_set_t s) { return {s.begin(), s.end()}; }
using v = std::vector<traveler_number_t>;

TEST(table_reader, fixture_events_in_order) {
  // A status line gives its events in a fixed order: first who boarded or was left at the call
  // before, then the call itself, then who got off there. The line at 14 s thus yields board 5,
  // board 3, left 8, call 14, off 6. Traveler lines that come between two calls stand ahead of
  // those boardings, as "wait 2 21" does before "board 4 16".
  const std::vector<std::string> expected = {
      "wait 5 0 PADOVA>VERONA", "wait 7 0 MESTRE>VICENZA", "wait 4 0 VENEZIA>VICENZA",
      "wait 6 0 VERONA>MESTRE", "wait 2 0 VICENZA>PADOVA", "wait 3 0 PADOVA>VERONA",
      "wait 8 0 PADOVA>VERONA", "wait 1 0 VERONA>VENEZIA",
      // The first call: who got on is known at the next.
      "call 0 VERONA [ ]", "board 6 0 VERONA", "board 1 0 VERONA", "call 3 VICENZA [ 1 6 ]",
      "board 2 3 VICENZA", "call 10 PADOVA [ 1 2 6 ]", "off 2 10 PADOVA",
      // Two places at PADOVA: 5 and 3 queued first; 8 is left as the train leaves full.
      "board 5 10 PADOVA", "board 3 10 PADOVA", "left 8 10 PADOVA", "call 14 MESTRE [ 1 3 5 6 ]",
      "off 6 14 MESTRE", "board 7 14 MESTRE", "call 16 VENEZIA [ 1 3 5 7 ]", "off 1 16 VENEZIA",
      "wait 2 21 PADOVA>VICENZA", "wait 1 26 VENEZIA>VERONA", "wait 6 29 MESTRE>VERONA",
      "board 4 16 VENEZIA", "call 32 VERONA [ 3 4 5 7 ]", "off 3 32 VERONA", "off 5 32 VERONA",
      "call 35 VICENZA [ 4 7 ]", "off 4 35 VICENZA", "off 7 35 VICENZA", "call 42 PADOVA [ ]",
      "wait 3 44 VERONA>PADOVA", "board 8 42 PADOVA", "board 2 42 PADOVA", "call 46 MESTRE [ 2 8 ]",
      "wait 5 46 VERONA>PADOVA", "wait 4 48 VICENZA>VENEZIA", "board 6 46 MESTRE",
      "call 48 VENEZIA [ 2 6 8 ]", "wait 7 51 VICENZA>MESTRE"};
  EXPECT_EQ(events_of(fixture()), expected);
}

// The state after chosen lines: who waits where, in order, who rides, who stays.
TEST(table_reader, fixture_state_after_each_call) {
  table_reader_t reader;
  std::istringstream in(fixture());
  // Counts the checkpoints reached. Without it, a branch whose stamp never came up would skip its
  // expectations and the test would still pass.
  int checked = 0;
  read_table(in, reader, [&](const table_reader_t& r) {
    // Header lines bring no events and traveler lines end in wait_begins, so what goes on below is
    // status lines, where last_call() has a value to dereference.
    if (r.events().empty() || r.events().back().kind == event_kind_t::wait_begins) {
      // Two headers and eight first trips make ten lines.
      if (r.lines_read() == 10) {  // the last traveler line stamped 0
        EXPECT_EQ(r.waiting(address_t::PADOVA), (v{5, 3, 8}));
        EXPECT_EQ(r.waiting(address_t::VERONA), (v{6, 1}));
        EXPECT_FALSE(r.last_call());
        ++checked;
      }
      return;
    }
    const call_t& call = *r.last_call();
    if (call.stamp == 10) {
      // The line shows 1, 2 and 6 aboard, but 2 has reached its destination and is already off.
      // Two riders of at most four leave two places, while the three who wait are all still
      // pending: the next call decides among them.
      EXPECT_EQ(numbers(r.riding()), (v{1, 6}));
      EXPECT_EQ(r.pending(), (v{5, 3, 8}));
      EXPECT_EQ(r.free_places(), 2);
      EXPECT_EQ(numbers(r.staying(address_t::PADOVA)), (v{2}));
      ++checked;
    } else if (call.stamp == 14) {
      EXPECT_EQ(r.waiting(address_t::PADOVA), (v{8}));
      EXPECT_EQ(r.traveler(8).left_behind, 1);
      // Being left behind does not restart the wait. Traveler 8 still counts from 0 s, which keeps
      // it ahead of later arrivals.
      EXPECT_EQ(r.traveler(8).since, 0);
      EXPECT_EQ(r.traveler(3).where, where_t::riding);
      // A rider's time runs from the call where it boarded, 10 s, not from the line at 14 s that
      // made it known.
      EXPECT_EQ(r.traveler(3).since, 10);
      EXPECT_EQ(numbers(r.riding()), (v{1, 3, 5}));
      EXPECT_EQ(r.pending(), (v{7}));
      ++checked;
    } else if (call.stamp == 42) {
      // Calls are numbered from 1: 0, 3, 10, 14, 16, 32 and 35 s come before this one.
      EXPECT_EQ(call.number, 8);
      EXPECT_EQ(r.pending(), (v{8, 2}));  // 8 came first, at 0; 2 at 21
      // A traveler line is stamped 46 too, but it has returned above. The boardings at PADOVA must
      // lead the events of this line, or the count of checkpoints falls short.
      ++checked;
    } else if (call.stamp == 46 && r.events().front().kind == event_kind_t::boarded) {
      EXPECT_TRUE(r.waiting(address_t::PADOVA).empty());
      EXPECT_EQ(r.traveler(8).where, where_t::riding);
      // While riding, the station is the one where the traveler got on, and boarding has set the
      // count of times left behind back to 0.
      EXPECT_EQ(r.traveler(8).station, address_t::PADOVA);
      EXPECT_EQ(r.traveler(8).left_behind, 0);
      // Traveler 5 also queues at VERONA at 46 s, but its line comes after this call, so 3 is
      // still alone.
      EXPECT_EQ(r.waiting(address_t::VERONA), (v{3}));
      ++checked;
    }
  });
  EXPECT_EQ(checked, 5);
  // 2 headers, 8 first trips, 10 calls and 7 later trips.
  EXPECT_EQ(reader.lines_read(), 27);
  EXPECT_EQ(reader.stamp(), 51);
  // Home and work are learned from the first trip, here PADOVA to VERONA.
  EXPECT_EQ(*reader.traveler(8).home, address_t::PADOVA);
  EXPECT_EQ(*reader.traveler(8).work, address_t::VERONA);
  // Travelers 3 and 5 got off at VERONA at 32 s, but both have begun their trips back by 46 s.
  EXPECT_EQ(numbers(reader.staying(address_t::VERONA)), (v{}));
  EXPECT_EQ(reader.waiting(address_t::VICENZA), (v{4, 7}));
}

// However the bytes arrive, the lines are the same; a last line without its
// line feed is dropped as cut short.
TEST(table_reader, any_cut_of_the_input_reads_the_same) {
  const std::string text = fixture();
  const auto whole = events_of(text);
  // A traveler line with its line feed is 58 bytes, but status lines are shorter, so pieces of 58
  // drift across the line ends too.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{58}}) {
    line_splitter_t lines;
    table_reader_t reader;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      lines.append(std::string_view(text).substr(at, piece));
      // One piece may complete no line, one or two, hence a loop that drains the splitter before
      // the next piece is added.
      while (const auto line = lines.next()) {
        reader.take(*line);
        for (const auto& e : reader.events()) got.push_back(image(e));
      }
    }
    // The fixture ends in a line feed, so nothing may be left over, whatever the piece size.
    EXPECT_FALSE(lines.has_partial());
    EXPECT_EQ(got, whole) << "pieces of " << piece;
  }
  // Neither tail has a line feed. One could be the start of a status line and the other could not,
  // yet both are dropped unread and raise no error.
  EXPECT_EQ(events_of(text + "     52 VERONA  "), whole);
  EXPECT_EQ(events_of(text + "     52 this is not even a line"), whole);
}

struct bad_case_t {
  const char* name;
  std::string input;
  std::string error;  // what() starts with it
};

// The first n lines, each with its line feed, or fewer if the fixture ends sooner. Ten lines end
// before the first call, 12 after the call at VICENZA at 3 s, and 15 after the call at VENEZIA at
// 16 s.
std::string first_lines(int n) {
  std::istringstream in(fixture());
  std::string out;
  std::string line;
  for (int i = 0; i < n && std::getline(in, line); ++i) out += line + "\n";
  return out;
}

TEST(table_reader, bad_inputs) {
  const std::string head = first_lines(10);  // headers and the eight first trips
  const std::string call_0 = testing::status_line(0, "VERONA ", "");
  // The moved lines follow from the widths: 52 characters for the first header, 32 for a status
  // line, 57 for a traveler line. One blank too many before the header gives 53, and a traveler
  // line that lost one gives 56. The later cases need a history: traveler 7 cannot be aboard at
  // PADOVA because it waits at MESTRE, and traveler 6, missing from that same line, must have got
  // off at VICENZA.
  const std::vector<bad_case_t> cases = {
      {"empty input", "", "line 1: empty input"},
      {"only a line cut short", "   TIME CALLING", "line 1: empty input"},
      {"one header line", first_lines(1), "line 2: the table ends after its first header"},
      {"no header", call_0, "line 1: the table begins with its two header lines"},
      {"headers swapped", testing::header_2 + testing::header_1, "line 1: the header lines"},
      {"header inside", head + testing::header_1, "line 11: a header line inside the table"},
      {"torn: a traveler line inside a status line",
       head + "      0 VERONA    [      0                        |     1    VERONA  VENEZIA\n",
       "line 11: torn line"},
      {"torn: the rest of a status line", head + " 1 6 ]      |\n", "line 11: torn line"},
      {"torn: a traveler line between a stamp and its station",
       head + "      3     21                        |     2    PADOVA  VICENZA\n",
       "line 11: torn line"},
      {"torn: a status line without its stamp", head + " VICENZA   [ 1 6 ]      |\n",
       "line 11: torn line"},
      {"torn: a stamp alone", head + "      0\n", "line 11: torn line"},
      {"other text", head + "Segmentation fault\n", "line 11: not a line of the table"},
      {"an empty line", head + "\n", "line 11: an empty line"},
      {"status line a space short", head + "      0 VERONA    [ ]         |\n",
       "line 11: wrong width: 31"},
      {"bar out of place", head + "      0 VERONA    [ ]         | \n",
       "line 11: the bar is not in column 32"},
      {"carriage return", head + call_0.substr(0, 32) + "\r\n",
       "line 11: a carriage return ends the line"},
      {"a CRLF table", testing::header_1.substr(0, 52) + "\r\n" + testing::header_2,
       "line 1: a carriage return ends the line"},
      {"a table moved a column to the right", " " + testing::header_1,
       "line 1: wrong width: 53 characters, a line of the table moved 1 column to the right"},
      {"a status line moved to the right", head + "  " + call_0,
       "line 11: wrong width: 34 characters, a line of the table moved 2 columns to the right"},
      {"a traveler line moved to the left",
       head + "    21                        |     2    PADOVA  VICENZA\n",
       "line 11: wrong width: 56 characters, a line of the table moved 1 column to the left"},
      {"trimmed past its blanks",
       head + "     21                        |     2    PADOVA  VERON\n",
       "line 11: traveler line: no station \"VERON  \""},
      {"trimmed inside a line", head + "     21                        |     2    PADOVA VERONA\n",
       "line 11: traveler line: no space between the stations"},
      {"bad stamp", head + "     0x VERONA    [ ]          |\n", "line 11: status line: bad stamp"},
      {"leading zero", head + "     00 VERONA    [ ]          |\n",
       "line 11: status line: bad stamp"},
      {"stamp past a day", head + testing::status_line(86401, "VERONA ", ""),
       "line 11: status line: stamp 86401 beyond 86400"},
      {"no such station", head + "      0 ROMA      [ ]          |\n",
       "line 11: status line: no station"},
      {"five aboard", head + "      0 VERONA    [ 1 2 3 4 5 ]|\n",
       "line 11: status line: 5 aboard"},
      {"descending list", head + testing::status_line(0, "VERONA ", " 6 1"),
       "line 11: status line: travelers aboard not in ascending order"},
      {"traveler 9", head + "      0                        |     9    PADOVA  VERONA \n",
       "line 11: traveler line: no traveler number"},
      {"stamps going backwards",
       first_lines(12) + "      2                        |     2    VICENZA PADOVA \n",
       "line 13: stamps go backwards: 2 after 3"},
      {"a call skipped", first_lines(12) + testing::status_line(10, "MESTRE ", " 1 2 6"),
       "line 13: the train calls at MESTRE after VICENZA"},
      {"first call not at VERONA", head + testing::status_line(3, "VICENZA", ""),
       "line 11: the train's first call is at VICENZA"},
      {"aboard without waiting", first_lines(12) + testing::status_line(10, "PADOVA ", " 1 6 7"),
       "line 13: traveler 7 is aboard but was not waiting at VICENZA"},
      {"off short of the destination",
       first_lines(12) + testing::status_line(10, "PADOVA ", " 1 2"),
       "line 13: traveler 6 left the train at VICENZA, short of MESTRE"},
      {"a second trip while waiting",
       head + "      0                        |     8    PADOVA  VERONA \n",
       "line 11: traveler 8 starts a trip while waiting at PADOVA"},
      {"trip back from the wrong station",
       first_lines(15) + "     21                        |     2    MESTRE  VICENZA\n",
       "line 16: traveler 2 starts from MESTRE but stays at PADOVA"},
      {"trip to the wrong station",
       first_lines(15) + "     21                        |     2    PADOVA  VENEZIA\n",
       "line 16: traveler 2 is bound for VENEZIA; its trip from PADOVA goes to VICENZA"},
  };
  for (const auto& c : cases) {
    // The default reader accepts trimmed lines. That is why "VERON" is padded back to seven
    // characters and refused as a station, not for its width.
    table_reader_t reader;
    std::istringstream in(c.input);
    try {
      read_table(in, reader, nullptr);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const table_error_t& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error)
          << c.name << ": " << e.what();
      // A spent reader keeps failing the same way.
      EXPECT_THROW(reader.take(testing::header_1.substr(0, 52)), table_error_t) << c.name;
    }
  }
}

// A table whose trailing blanks were trimmed (an editor, a terminal copy) reads
// as the table itself; the checks of the program's own output refuse it.
TEST(table_reader, trimmed_lines_read_as_the_table) {
  std::istringstream whole_in(fixture());
  std::string trimmed;
  for (std::string line; std::getline(whole_in, line);) {
    // On a line of nothing but blanks the search gives npos, and npos + 1 wraps to 0, so the whole
    // line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    trimmed += line + "\n";
  }
  // If no line ended in blanks, both texts would be equal and the comparison below would prove
  // nothing.
  ASSERT_NE(trimmed, fixture()) << "the fixture has lines ending in blanks";
  // Sums up each line as its stamp and the kind and traveler of its events, so that two readings
  // can be compared line by line.
  const auto states = [](const std::string& text, trimmed_t how) {
    table_reader_t reader(how);
    std::istringstream in(text);
    std::vector<std::string> seen;
    read_table(in, reader, [&](const table_reader_t& r) {
      std::string state = std::to_string(r.stamp()) + ":";
      for (const auto& e : r.events()) {
        state += " " + std::to_string(static_cast<int>(e.kind)) + "/" + std::to_string(e.traveler);
      }
      seen.push_back(state);
    });
    return seen;
  };
  EXPECT_EQ(states(trimmed, trimmed_t::accepted), states(fixture(), trimmed_t::accepted));
  EXPECT_THROW((void)states(trimmed, trimmed_t::refused), table_error_t);
}

// Simulated hours under several seeds: every line is read, none is refused.
TEST(table_reader, simulated_hours_read_whole) {
  // The seeds are text because they go straight into the command line.
  for (const char* seed : {"1", "2", "3", "4", "5"}) {
    const std::string command = std::string(RAILROAD_SIM_TOOL) + " 3600 " + seed;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    std::array<char, 4096> chunk{};
    std::size_t got = 0;
    // Reads to the end of the output before pclose, so the tool is never cut off while still
    // writing. The exit status checked next tells a failed run from a short table.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
      text.append(chunk.data(), got);
    ASSERT_EQ(pclose(pipe), 0);
    table_reader_t reader;
    long calls = 0;
    long left = 0;
    std::istringstream in(text);
    // A refused line fails this seed with its number, and the loop goes on to the next seed.
    EXPECT_NO_THROW(read_table(in, reader,
                               [&](const table_reader_t& r) {
                                 for (const auto& e : r.events()) {
                                   calls += e.kind == event_kind_t::call ? 1 : 0;
                                   left += e.kind == event_kind_t::left_behind ? 1 : 0;
                                 }
                               }))
        << "seed " << seed;
    // A circuit takes 32 s, so 112 of them fill 3584 s. The last one begins there and calls at
    // 3584, 3587, 3594 and 3598 s; VENEZIA would come at 3600 s, which is no longer part of the
    // run. That makes 564 calls.
    EXPECT_EQ(calls, 5 * 112 + 4) << "seed " << seed;  // 112 circuits, then VERONA to MESTRE
    // Makes sure that the runs reach the case of a full train, where someone stays on the
    // platform.
    EXPECT_GT(left, 0) << "seed " << seed;
  }
}

// Any one byte of the fixture changed, dropped or doubled: the reader either
// reads the table or refuses it with a table_error_t naming a line, never
// anything else (the sanitizer builds watch its memory).
TEST(table_reader, every_damaged_copy_is_read_or_refused_by_line) {
  const std::string text = fixture();
  std::mt19937 random(51);  // fixed: the same copies every run
  int refused = 0;
  for (int copy = 0; copy < 3000; ++copy) {
    std::string damaged = text;
    const std::size_t at = random() % damaged.size();
    // The three kinds of damage take turns, 1000 copies each. Some copies still read: a blank
    // dropped from the end of a line passes as trimmed, and losing the last line feed merely drops
    // the last line.
    switch (copy % 3) {
      case 0:
        damaged[at] = static_cast<char>(random() % 256);
        break;
      case 1:
        damaged.erase(at, 1);
        break;
      default:
        damaged.insert(at, 1, damaged[at]);
    }
    table_reader_t reader;
    std::istringstream in(damaged);
    try {
      // Only table_error_t is caught below, so an exception of another type leaves the loop and
      // fails the test.
      read_table(in, reader, nullptr);
    } catch (const table_error_t& e) {
      ++refused;
      EXPECT_GE(e.line_number(), 1);
      // The fixture has 27 lines, and a byte doubled or turned into a line feed can add one more.
      EXPECT_LE(e.line_number(), 28);
      EXPECT_EQ(std::string(e.what()).rfind("line " + std::to_string(e.line_number()) + ": ", 0),
                0U);
    }
  }
  EXPECT_GT(refused, 2500);  // a changed byte almost always breaks a field or a width
}

TEST(table_reader, running_times_from_the_line) {
  std::vector<stamp_t> offsets;
  stamp_t circuit = 0;
  for (const address_t a : running_order) {
    offsets.push_back(offset_seconds(a));
    // The running times add up to the offsets: 3, 7, 4 and 2 s lead to 3, 10, 14 and 16, and the
    // 16 s back to VERONA close the circuit at 32.
    circuit += running_seconds(a);
  }
  EXPECT_EQ(offsets, (std::vector<stamp_t>{0, 3, 10, 14, 16}));
  EXPECT_EQ(circuit, circuit_seconds);
  // The order wraps round: after the last station comes the first.
  EXPECT_EQ(next_station(address_t::VENEZIA), address_t::VERONA);
}

TEST(table_reader, colours_are_eight_and_none_is_the_train) {
  // Both sets start with the train's colour, so a traveler sharing it, or sharing one with another
  // traveler, leaves fewer than nine entries. Web and terminal colours are checked apart, as two
  // different hex values could still fall on one terminal colour.
  std::set<std::string_view> seen{train_colour.hex};
  std::set<int> terminal{train_colour.xterm_256};
  for (traveler_number_t t = 1; t <= population; ++t) {
    seen.insert(traveler_colour(t).hex);
    terminal.insert(traveler_colour(t).xterm_256);
  }
  EXPECT_EQ(seen.size(), 9U);
  EXPECT_EQ(terminal.size(), 9U);
  // Numbers run from 1 to 8; the nearest on either side must throw and not read past the colours.
  EXPECT_THROW((void)traveler_colour(0), std::out_of_range);
  EXPECT_THROW((void)traveler_colour(9), std::out_of_range);
}

}  // namespace
}  // namespace railroad::table
