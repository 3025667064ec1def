// railroad-view's logic away from the terminal: its command line, the clock
// the picture is drawn at, the travelers' colours on a terminal, the state of
// the line it shows after each line of a known table, and the picture itself.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/table.hpp"
#include "table/table.hpp"
#include "view/arguments.hpp"
#include "view/colours.hpp"
#include "view/picture.hpp"
#include "view/playback.hpp"
#include "view/scene.hpp"

namespace {

using namespace railroad;
using namespace railroad::view;
using railroad::testing::header_1_text;
using railroad::testing::header_2_text;

// ------------------------------------------------------------ command line

std::variant<command_line_t, usage_error_t> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "railroad-view");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(ViewArguments, GoodCommandLines) {
  struct case_t {
    std::vector<const char*> args;
    command_t command;
    std::optional<double> speed;
    bool exit_at_end;
  };
  const std::vector<case_t> cases = {
      {{}, command_t::run, std::nullopt, false},
      {{"--speed", "20"}, command_t::run, 20.0, false},
      {{"--speed=0.5", "--exit-at-end"}, command_t::run, 0.5, true},
      {{"--speed", "0"}, command_t::run, 0.0, false},
      {{"--exit-at-end", "--speed", "30"}, command_t::run, 30.0, true},
      {{"--speed", "bad", "--help"}, command_t::help, std::nullopt, false},
      {{"--version"}, command_t::version, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<command_line_t>(result)) << c.args.size();
    const auto& line = std::get<command_line_t>(result);
    EXPECT_EQ(line.command, c.command);
    EXPECT_EQ(line.options.speed, c.speed);
    EXPECT_EQ(line.options.exit_at_end, c.exit_at_end);
  }
}

TEST(ViewArguments, BadCommandLinesSayWhatIsWrong) {
  struct case_t {
    std::vector<const char*> args;
    std::string says;
  };
  const std::vector<case_t> cases = {
      {{"--speed"}, "--speed needs a value"},
      {{"--speed", "-1"}, "'-1'"},
      {{"--speed", "1e3"}, "'1e3'"},
      {{"--speed", "inf"}, "'inf'"},
      {{"--speed", "."}, "'.'"},
      {{"--speed", "1.2.3"}, "'1.2.3'"},
      {{"--speed="}, "''"},
      {{"--fast"}, "unknown option '--fast'"},
      {{"table.txt"}, "unexpected argument 'table.txt'"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<usage_error_t>(result)) << c.says;
    const auto& message = std::get<usage_error_t>(result).message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(ViewArguments, HelpExplainsEveryArgument) {
  const std::string help = help_text();
  EXPECT_EQ(help.rfind(usage, 0), 0U);
  for (const char* word :
       {"--speed F", "--exit-at-end", "--help", "--version", "NO_COLOR", "railroad-graph", "q "}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  // The installed programs, not a build folder's.
  EXPECT_EQ(help.find("build/"), std::string::npos) << help;
  EXPECT_NE(help.find("as railroad or railroad-sim writes it"), std::string::npos) << help;
}

// ----------------------------------------------------------------- clock

TEST(ViewPlayback, LiveShowsLinesAsTheyArriveAndRunsOnBetweenThem) {
  playback_t p(std::nullopt);
  EXPECT_TRUE(p.due(std::nullopt, 100.0));
  EXPECT_TRUE(p.due(10, 100.0));
  p.arrived(10, 100.0);
  p.shown(10, 100.0);
  EXPECT_DOUBLE_EQ(p.clock(100.0), 10.0);
  EXPECT_DOUBLE_EQ(p.clock(102.5), 12.5);
  // A later line with a smaller whole second does not take the clock back.
  p.arrived(12, 102.9);
  p.shown(12, 102.9);
  EXPECT_DOUBLE_EQ(p.clock(102.9), 12.9);
  // A stamp ahead of the running clock moves it on.
  p.shown(14, 103.0);
  EXPECT_DOUBLE_EQ(p.clock(103.0), 14.0);
  p.stop(104.0);
  EXPECT_DOUBLE_EQ(p.clock(200.0), 15.0);
}

TEST(ViewPlayback, PacedPlaysAFastWriterAtItsSpeed) {
  playback_t p(20.0);
  // The whole table arrives at once.
  for (const int stamp : {0, 0, 3, 10, 14, 16, 600}) p.arrived(stamp, 50.0);
  EXPECT_TRUE(p.due(0, 50.0));
  EXPECT_FALSE(p.due(10, 50.0));
  EXPECT_DOUBLE_EQ(p.due_at(10, 50.0), 50.5);
  EXPECT_TRUE(p.due(10, 50.5));
  EXPECT_DOUBLE_EQ(p.clock(51.0), 20.0);
  p.shown(10, 51.0);  // showing a line keeps the pace
  EXPECT_DOUBLE_EQ(p.clock(52.0), 40.0);
  EXPECT_TRUE(p.due(std::nullopt, 50.0));  // header lines are never held back
}

// The last picture of a table read to its end before it has played: the clock
// stands at the last stamp however late the view comes to its last line.
TEST(ViewPlayback, PacedStopsAtTheLastStampOnceTheInputWasOverBeforeIt) {
  for (const double late : {0.0, 0.01, 0.2}) {
    playback_t p(30.0);
    for (const int stamp : {0, 48, 51}) p.arrived(stamp, 10.0);
    ASSERT_DOUBLE_EQ(p.due_at(51, 10.0), 11.7);
    p.shown(51, 11.7 + late);
    p.stop(11.7 + late, 51);
    EXPECT_DOUBLE_EQ(p.clock(20.0), 51.0) << late;
  }
  // The end seen only after the last line was shown (a writer that closes
  // later): the clock stands where the pace had taken it.
  playback_t p(30.0);
  for (const int stamp : {0, 48, 51}) p.arrived(stamp, 10.0);
  p.shown(51, 11.7);
  p.stop(11.8);
  EXPECT_GT(p.clock(20.0), 51.0);
}

TEST(ViewPlayback, PacedNeverRunsAheadOfASlowWriter) {
  playback_t p(10.0);
  p.arrived(0, 0.0);
  // The writer's clock is at about 1 s one second later: so is the picture's.
  EXPECT_DOUBLE_EQ(p.clock(1.0), 1.0);
  EXPECT_FALSE(p.due(3, 1.0));
  p.arrived(3, 3.0);
  EXPECT_TRUE(p.due(3, 3.0));
  // It does not jump ahead to where ten times the time since the start would be.
  EXPECT_DOUBLE_EQ(p.clock(3.0), 3.0);
  EXPECT_DOUBLE_EQ(p.clock(3.1), 3.1);
}

TEST(ViewPlayback, SpeedZeroShowsEverythingAtOnceAndStandsStill) {
  playback_t p(0.0);
  EXPECT_TRUE(p.final_only());
  p.arrived(600, 1.0);
  EXPECT_TRUE(p.due(600, 1.0));
  p.shown(598, 1.0);
  p.shown(600, 1.0);
  EXPECT_DOUBLE_EQ(p.clock(9.0), 600.0);
}

// A line due weeks ahead (a tiny --speed) still gives poll a timeout it can
// take: a double past int's range has no int value.
TEST(ViewPlayback, PollTimeoutsAreClampedToWhatPollTakes) {
  struct case_t {
    double seconds;
    int ms;
  };
  const std::vector<case_t> cases = {
      {-1, -1},
      {0, 0},
      {0.0004, 1},
      {1.5, 1500},
      {59.9999, longest_poll_ms},
      {2.5e6, longest_poll_ms},  // 1000 s of table at x0.0004: 29 days
      {1e300, longest_poll_ms},
      {std::numeric_limits<double>::infinity(), longest_poll_ms},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(poll_timeout_ms(c.seconds), c.ms) << c.seconds;
  // The wait a tiny speed gives, as the view computes it.
  playback_t p(0.0004);
  p.arrived(0, 0.0);
  p.arrived(1000, 0.0);
  EXPECT_EQ(poll_timeout_ms(p.due_at(1000, 0.0) - 0.0), longest_poll_ms);
}

// --------------------------------------------------------------- colours

TEST(ViewColours, EachTravelerKeepsTheGraphsColour) {
  for (int n = 1; n <= population; ++n) {
    EXPECT_EQ(terminal_colour(n, 256), table::traveler_colour(n).xterm_256) << n;
  }
  // On eight colours the ANSI colour of each hue: only orange and yellow meet.
  std::vector<int> ansi;
  for (int n = 1; n <= population; ++n) ansi.push_back(terminal_colour(n, 8));
  EXPECT_EQ(ansi, (std::vector<int>{3, 6, 2, 3, 4, 5, 7, 1}));
  EXPECT_TRUE(dark_text_on(table::traveler_colour(4)));   // yellow
  EXPECT_FALSE(dark_text_on(table::traveler_colour(5)));  // blue
}

// ------------------------------------------------- the state of the line

std::vector<std::string> fixture_lines() {
  std::ifstream in(RAILROAD_FIXTURES "/first-51-s.table");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "riding 3 5 7 | VERONA | VICENZA | PADOVA 8! 2 | MESTRE 6 | VENEZIA 4? 1":
// who rides, then who waits at each station in order of arrival; ? may have
// got on at the last call, ! was left behind by a full train.
std::string image(const scene_t& scene) {
  std::ostringstream out;
  out << "riding";
  for (const int n : scene.riding) out << ' ' << n;
  if (scene.boarded == scene_t::unknown_boarded) {
    out << " +?";
  } else if (scene.boarded > 0) {
    out << " +" << scene.boarded << '?';
  }
  for (const address_t station : running_order) {
    const auto& name = stop(station);
    std::string text(name.data(), name.size());
    text.erase(text.find_last_not_of(' ') + 1);
    out << " | " << text;
    for (const auto& w : scene.waiting[index(station)]) {
      out << ' ' << w.traveler << (w.pending ? "?" : w.left_behind > 0 ? "!" : "");
    }
  }
  return out.str();
}

TEST(ViewScene, WhoWaitsWhereAndWhoRidesAfterEachLineOfTheFirst51Seconds) {
  const auto lines = fixture_lines();
  ASSERT_EQ(lines.size(), 27U);
  // After line N (1 for the first header line).
  const std::vector<std::string> expected = {
      "riding | VERONA | VICENZA | PADOVA | MESTRE | VENEZIA",
      "riding | VERONA | VICENZA | PADOVA | MESTRE | VENEZIA",
      "riding | VERONA | VICENZA | PADOVA 5 | MESTRE | VENEZIA",
      "riding | VERONA | VICENZA | PADOVA 5 | MESTRE 7 | VENEZIA",
      "riding | VERONA | VICENZA | PADOVA 5 | MESTRE 7 | VENEZIA 4",
      "riding | VERONA 6 | VICENZA | PADOVA 5 | MESTRE 7 | VENEZIA 4",
      "riding | VERONA 6 | VICENZA 2 | PADOVA 5 | MESTRE 7 | VENEZIA 4",
      "riding | VERONA 6 | VICENZA 2 | PADOVA 5 3 | MESTRE 7 | VENEZIA 4",
      "riding | VERONA 6 | VICENZA 2 | PADOVA 5 3 8 | MESTRE 7 | VENEZIA 4",
      "riding | VERONA 6 1 | VICENZA 2 | PADOVA 5 3 8 | MESTRE 7 | VENEZIA 4",
      // 0 VERONA [ ]: 6 and 1 may get on; the next call tells.
      "riding +2? | VERONA 6? 1? | VICENZA 2 | PADOVA 5 3 8 | MESTRE 7 | VENEZIA 4",
      // 3 VICENZA [ 1 6 ]
      "riding 1 6 +1? | VERONA | VICENZA 2? | PADOVA 5 3 8 | MESTRE 7 | VENEZIA 4",
      // 10 PADOVA [ 1 2 6 ]: 2 got on at VICENZA and gets off here.
      "riding 1 6 +2? | VERONA | VICENZA | PADOVA 5? 3? 8? | MESTRE 7 | VENEZIA 4",
      // 14 MESTRE [ 1 3 5 6 ]: 3 and 5 got on at PADOVA, 8 was left there;
      // 6 gets off.
      "riding 1 3 5 +1? | VERONA | VICENZA | PADOVA 8! | MESTRE 7? | VENEZIA 4",
      // 16 VENEZIA [ 1 3 5 7 ]: 1 gets off.
      "riding 3 5 7 +1? | VERONA | VICENZA | PADOVA 8! | MESTRE | VENEZIA 4?",
      "riding 3 5 7 +1? | VERONA | VICENZA | PADOVA 8! 2 | MESTRE | VENEZIA 4?",
      // 26: 1 begins to wait at VENEZIA ten seconds after the call there.
      "riding 3 5 7 +1? | VERONA | VICENZA | PADOVA 8! 2 | MESTRE | VENEZIA 4? 1",
      "riding 3 5 7 +1? | VERONA | VICENZA | PADOVA 8! 2 | MESTRE 6 | VENEZIA 4? 1",
      // 32 VERONA [ 3 4 5 7 ]: 4 got on at VENEZIA; 3 and 5 get off.
      "riding 4 7 | VERONA | VICENZA | PADOVA 8! 2 | MESTRE 6 | VENEZIA 1",
      // 35 VICENZA [ 4 7 ]: both get off.
      "riding | VERONA | VICENZA | PADOVA 8! 2 | MESTRE 6 | VENEZIA 1",
      // 42 PADOVA [ ]
      "riding +2? | VERONA | VICENZA | PADOVA 8? 2? | MESTRE 6 | VENEZIA 1",
      "riding +2? | VERONA 3 | VICENZA | PADOVA 8? 2? | MESTRE 6 | VENEZIA 1",
      // 46 MESTRE [ 2 8 ]: 8 rides at last.
      "riding 2 8 +1? | VERONA 3 | VICENZA | PADOVA | MESTRE 6? | VENEZIA 1",
      "riding 2 8 +1? | VERONA 3 5 | VICENZA | PADOVA | MESTRE 6? | VENEZIA 1",
      "riding 2 8 +1? | VERONA 3 5 | VICENZA 4 | PADOVA | MESTRE 6? | VENEZIA 1",
      // 48 VENEZIA [ 2 6 8 ]
      "riding 2 6 8 +1? | VERONA 3 5 | VICENZA 4 | PADOVA | MESTRE | VENEZIA 1?",
      "riding 2 6 8 +1? | VERONA 3 5 | VICENZA 4 7 | PADOVA | MESTRE | VENEZIA 1?",
  };
  ASSERT_EQ(expected.size(), lines.size());
  table::table_reader_t reader;
  scene_t scene;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    reader.take(lines[i]);
    scene.update(reader, lines[i]);
    EXPECT_EQ(image(scene), expected[i]) << "after line " << i + 1 << ": " << lines[i];
  }
  reader.finish();
  EXPECT_TRUE(scene.called);
  EXPECT_EQ(scene.call_station, address_t::VENEZIA);
  EXPECT_EQ(scene.call_stamp, 48);
  EXPECT_EQ(scene.listed, (std::vector<int>{2, 6, 8}));
  EXPECT_EQ(scene.stamp, 51);
  EXPECT_EQ(scene.recent.back(), lines.back());
}

TEST(ViewScene, ATrainThatLeavesFullTookNobodyAndSaysSoAtOnce) {
  auto traveler_line = [](int n, const char* from) {
    return std::string("      0                        |     ") + std::to_string(n) + "    " +
           from + " VENEZIA";
  };
  const std::vector<std::string> lines = {
      header_1_text,
      header_2_text,
      traveler_line(1, "VERONA "),
      traveler_line(2, "VERONA "),
      traveler_line(3, "VERONA "),
      traveler_line(4, "VERONA "),
      traveler_line(5, "VERONA "),
      traveler_line(6, "VICENZA"),
      "      0 VERONA    [ ]          |",
      "      3 VICENZA   [ 1 2 3 4 ]  |",
  };
  table::table_reader_t reader;
  scene_t scene;
  for (const auto& line : lines) {
    reader.take(line);
    scene.update(reader, line);
    if (line == lines[8]) {
      // Four places for five: each may have got on, and four did.
      EXPECT_EQ(image(scene),
                "riding +4? | VERONA 1? 2? 3? 4? 5? | VICENZA 6 | PADOVA | MESTRE | VENEZIA");
    }
  }
  // 5 was left at VERONA; the train left VICENZA full, so 6 is left there too.
  EXPECT_EQ(image(scene), "riding 1 2 3 4 | VERONA 5! | VICENZA 6! | PADOVA | MESTRE | VENEZIA");
}

// 2's line comes after the call's line in the same second: it may have come
// too late, so one or two got on, and the train says only "+?".
TEST(ViewScene, HowManyGotOnIsUnknownWhenALateLineMayHaveMissedTheTrain) {
  const std::vector<std::string> lines = {
      header_1_text,
      header_2_text,
      "      0                        |     1    VERONA  VENEZIA",
      "      0 VERONA    [ ]          |",
      "      0                        |     2    VERONA  VENEZIA",
  };
  table::table_reader_t reader;
  scene_t scene;
  for (const auto& line : lines) {
    reader.take(line);
    scene.update(reader, line);
  }
  EXPECT_EQ(image(scene), "riding +? | VERONA 1? 2? | VICENZA | PADOVA | MESTRE | VENEZIA");
  canvas_t canvas(24, 80);
  draw(scene, frame_t{}, canvas);
  EXPECT_NE(canvas.text(track_row).find("[ +? ]>"), std::string::npos) << canvas.text(track_row);
}

TEST(ViewScene, KeepsOnlyTheLastLines) {
  table::table_reader_t reader;
  scene_t scene;
  const auto lines = fixture_lines();
  for (int round = 0; round < 3; ++round) {
    for (const auto& line : lines) scene.update(reader, line);
  }
  EXPECT_EQ(scene.recent.size(), scene_t::kept_lines);
  EXPECT_EQ(scene.recent.back(), lines.back());
}

// ---------------------------------------------------------------- picture

scene_t scene_after(std::size_t count) {
  const auto lines = fixture_lines();
  table::table_reader_t reader;
  scene_t scene;
  for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
    reader.take(lines[i]);
    scene.update(reader, lines[i]);
  }
  return scene;
}

// The column at which `text` starts in row `row`, or -1.
int column_of(const canvas_t& canvas, int row, const std::string& text) {
  const auto at = canvas.text(row).find(text);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

TEST(ViewPicture, StationsInRunningOrderSpacedByRunningTime) {
  for (const int cols : {min_cols, 80, 200}) {
    const auto columns = station_columns(cols);
    for (std::size_t i = 1; i < columns.size(); ++i) {
      EXPECT_GE(columns[i] - columns[i - 1], 8) << cols;
    }
    EXPECT_LT(columns.back() + 4, cols - 1) << cols;
  }
  // Wide enough, the gaps follow the running times 3, 7, 4, 2.
  const auto wide = station_columns(200);
  EXPECT_NEAR(double(wide[2] - wide[1]) / (wide[1] - wide[0]), 7.0 / 3.0, 0.1);
  EXPECT_NEAR(double(wide[3] - wide[2]) / (wide[4] - wide[3]), 2.0, 0.1);
}

TEST(ViewPicture, WaitingTravelersStandUnderTheirStationInOrderOfArrival) {
  canvas_t canvas(24, 80);
  const scene_t scene = scene_after(16);  // to "21 | 2 PADOVA VICENZA"
  frame_t frame;
  frame.clock = 21;
  draw(scene, frame, canvas);
  const auto columns = station_columns(80);
  const int padova = columns[index(address_t::PADOVA)];
  EXPECT_EQ(canvas.at(label_row + 1, padova).ch, '8');
  EXPECT_EQ(canvas.at(label_row + 1, padova + 1).ch, '!');  // left behind at 10 s
  EXPECT_EQ(canvas.at(label_row + 1, padova).traveler, 8);  // in its colour
  EXPECT_EQ(canvas.at(label_row + 2, padova).ch, '2');
  EXPECT_EQ(canvas.at(label_row + 2, padova).traveler, 2);
  const int venezia = columns[index(address_t::VENEZIA)];
  EXPECT_EQ(canvas.text(label_row + 1).substr(static_cast<std::size_t>(venezia), 2), "4?");
  EXPECT_EQ(column_of(canvas, label_row, "PADOVA"), padova - 3);
  EXPECT_NE(canvas.text(0).find("21 s"), std::string::npos);
  // The train left VENEZIA 5 s ago with 3, 5 and 7, and 4 if it got on there
  // (one place for one: it did): on the return run.
  EXPECT_GE(column_of(canvas, return_row, "<[ 3 5 7 +1? ]"), 0) << canvas.text(return_row);
  EXPECT_EQ(column_of(canvas, track_row, "["), -1);
  EXPECT_GE(column_of(canvas, call_row, "16 s VENEZIA, arrived with [ 1 3 5 7 ]"), 0);
  EXPECT_GE(column_of(canvas, legend_row, "(+2? aboard: two did)"), 0) << canvas.text(legend_row);
  // The last lines of the table, the newest at the bottom.
  EXPECT_EQ(canvas.text(23), " " + fixture_lines()[15]);
}

TEST(ViewPicture, TravelersStayingAfterARideStandAboveTheirStation) {
  canvas_t canvas(24, 80);
  draw(scene_after(21), frame_t{}, canvas);  // 42 PADOVA [ ]
  const auto columns = station_columns(80);
  const auto above = canvas.text(track_row - 1);
  // 3 and 5 got off at VERONA at 32 s, 4 and 7 at VICENZA at 35 s.
  EXPECT_EQ(column_of(canvas, track_row - 1, "3 5"), columns[index(address_t::VERONA)] - 1)
      << above;
  EXPECT_EQ(column_of(canvas, track_row - 1, "4 7"), columns[index(address_t::VICENZA)] - 1)
      << above;
  EXPECT_EQ(canvas.at(track_row - 1, columns[index(address_t::VICENZA)] + 1).traveler, 7);
}

TEST(ViewPicture, TheTrainMovesBetweenCallsAtThePaceOfTheRunningTimes) {
  const scene_t scene = scene_after(13);  // 10 PADOVA [ 1 2 6 ]: on to MESTRE, 4 s
  const auto columns = station_columns(80);
  const int padova = columns[index(address_t::PADOVA)];
  const int mestre = columns[index(address_t::MESTRE)];
  auto train_at = [&](double clock) {
    canvas_t canvas(24, 80);
    frame_t frame;
    frame.clock = clock;
    draw(scene, frame, canvas);
    // Two of 5, 3 and 8, waiting at PADOVA, got on: two places were free.
    const int start = column_of(canvas, track_row, "[ 1 6 +2? ]>");
    return start < 0 ? -1 : start + 5;  // the middle of "[ 1 6 +2? ]"
  };
  EXPECT_EQ(train_at(10), padova);
  EXPECT_EQ(train_at(12), padova + (mestre - padova) / 2);
  // Short of MESTRE until its status line comes, however late.
  EXPECT_EQ(train_at(14), mestre - 1);
  EXPECT_EQ(train_at(30), mestre - 1);
}

TEST(ViewPicture, TheTrainStaysInsideTheLoopAtBothEnds) {
  const scene_t at_venezia = scene_after(15);  // 16 VENEZIA [ 1 3 5 7 ]: 3 5 7 ride on
  for (const double clock : {16.0, 16.5, 24.0, 31.9, 40.0}) {
    for (const int cols : {min_cols, 80}) {
      canvas_t canvas(24, cols);
      frame_t frame;
      frame.clock = clock;
      draw(at_venezia, frame, canvas);
      for (const int row : {track_row, return_row}) {
        EXPECT_EQ(canvas.at(row, 1).ch, '+') << clock << " " << canvas.text(row);
        EXPECT_EQ(canvas.at(row, cols - 2).ch, '+') << clock << " " << canvas.text(row);
      }
      // Out to the right corner, then back along the lower track, where it
      // stays until it calls at VERONA.
      const int row = clock < 17.0 ? track_row : return_row;
      const auto at =
          canvas.text(row).find(row == return_row ? "<[ 3 5 7 +1? ]" : "[ 3 5 7 +1? ]>");
      ASSERT_NE(at, std::string::npos) << clock << " " << canvas.text(row);
      if (clock >= 31.9) {
        EXPECT_EQ(at, 2U) << clock << " " << canvas.text(row);
      }
    }
  }
}

TEST(ViewPicture, ATerminalTooSmallSaysHowBigItMustBe) {
  for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{19, 80}, {24, 59}, {8, 40}}) {
    canvas_t canvas(rows, cols);
    draw(scene_after(27), frame_t{}, canvas);
    std::string all;
    for (int r = 0; r < rows; ++r) all += canvas.text(r) + "\n";
    EXPECT_NE(all.find("needs 60x20"), std::string::npos) << all;
    EXPECT_NE(all.find("too small: " + std::to_string(cols) + "x" + std::to_string(rows)),
              std::string::npos)
        << all;
  }
  canvas_t fits(min_rows, min_cols);
  draw(scene_after(27), frame_t{}, fits);
  EXPECT_NE(fits.text(label_row).find("VENEZIA"), std::string::npos);
}

}  // namespace
