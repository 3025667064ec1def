// The train graph of the first 51 s in a real browser: headless Chromium
// renders the SVG to a PNG, and the picture must show the train's line and the
// travelers' colours where the SVG puts them. Skipped, with a message, when no
// Chromium is on PATH (outside CI; under CI=true that is a failure).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "graph/train_graph.hpp"
#include "support/xml.hpp"
#include "table/colours.hpp"

namespace railroad::graph {
namespace {

namespace fs = std::filesystem;
using testing::xml_element_t;

// Goes through the whole PATH for one name before it tries the next, so a chromium-headless-shell
// in the last directory is preferred to a chromium in the first. Gives nullopt when PATH is unset
// or no candidate is executable.
std::optional<fs::path> find_browser() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (const char* name : {"chromium-headless-shell", "chromium", "chromium-browser"}) {
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // An empty entry in PATH stands for the current directory, as it does in the shell.
      const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::string(ci) == "true" || std::string(ci) == "1");
}

// Returns what the command writes to standard output, or an empty string when it cannot be
// started. The command's exit status is dropped, so a caller has to notice a failure from the text
// it gets.
std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  std::array<char, 4096> chunk{};
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    text.append(chunk.data(), got);
  pclose(pipe);
  return text;
}

struct rgb_t {
  int r, g, b;
};

// The darkest of the pixels from (x - reach, y) to (x + reach, y).
rgb_t darkest(const std::vector<rgb_t>& row) {
  // Starting from white, an empty row gives white. Darkness is the plain sum of the three
  // channels, and of equally dark pixels the first one is kept.
  rgb_t best{255, 255, 255};
  for (const auto& p : row) {
    if (p.r + p.g + p.b < best.r + best.g + best.b) best = p;
  }
  return best;
}

// Each channel has to be within the tolerance by itself; a close match in two of them does not
// make up for the third.
bool near(const rgb_t& p, const table::colour_t& c, int tolerance) {
  return std::abs(p.r - c.red) <= tolerance && std::abs(p.g - c.green) <= tolerance &&
         std::abs(p.b - c.blue) <= tolerance;
}

TEST(graph_browser, chromium_draws_the_train_and_the_travelers_where_the_svg_puts_them) {
  const auto browser = find_browser();
  if (!browser) {
    if (under_ci()) FAIL() << "no chromium-headless-shell or chromium on PATH; .ci/run installs it";
    GTEST_SKIP() << "no headless Chromium on PATH (chromium-headless-shell or chromium): "
                    "apt-get install chromium-headless-shell to run this test";
  }
  // The process id keeps simultaneous runs apart, and clearing the directory first removes what an
  // earlier process with the same id left. A failed ASSERT returns before the removal at the end,
  // so the picture and browser.log then stay for inspection.
  const fs::path dir = fs::temp_directory_path() / ("railroad-browser-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  std::ifstream table(std::string(RAILROAD_FIXTURES) + "/first-51-s.table");
  std::ostringstream svg_text;
  std::ostringstream err;
  const std::array<const char*, 1> args = {"railroad-graph"};
  ASSERT_EQ(run(1, args.data(), table, svg_text, err), 0) << err.str();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the browser opens it.
  std::ofstream(dir / "graph.svg") << svg_text.str();
  const auto svg = testing::parse_xml(svg_text.str());
  const int width = static_cast<int>(std::ceil(svg->number("width")));
  const int height = static_cast<int>(std::ceil(svg->number("height")));

  // A browser that hangs is ended after 90 s with a non-zero status, which fails the assertion on
  // the command instead of blocking the test.
  std::string command = "timeout 90 " + browser->string();
  if (::geteuid() == 0) command += " --no-sandbox";  // Chromium's sandbox refuses root
  // With a scale factor of 1 and a window the size of the SVG, one SVG unit is one PNG pixel, so
  // coordinates read from the SVG can be probed in the picture unchanged.
  command +=
      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --hide-scrollbars"
      " --force-device-scale-factor=1 --user-data-dir=" +
      (dir / "profile").string() + " --window-size=" + std::to_string(width) + "," +
      std::to_string(height) + " --screenshot=" + (dir / "graph.png").string() + " file://" +
      (dir / "graph.svg").string() + " > " + (dir / "browser.log").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(fs::exists(dir / "graph.png")) << command;

  // Where the SVG puts things: the train's leg from VICENZA at 35 s to PADOVA
  // at 42 s, where nobody rides; traveler 8's bar at PADOVA (left behind at
  // 10 s) and traveler 2's below PADOVA at 30 s, clear of every line.
  const xml_element_t* from = nullptr;
  const xml_element_t* to = nullptr;
  for (const auto* call : svg->all("g", "call")) {
    if (call->at("data-stamp") == "35") from = call->child("circle");
    if (call->at("data-stamp") == "42") to = call->child("circle");
  }
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  // The train's line is straight between two calls, so the midpoint of the two circles lies on it.
  const double leg_x = (from->number("cx") + to->number("cx")) / 2;
  const double leg_y = (from->number("cy") + to->number("cy")) / 2;
  struct bar_t {
    int traveler;
    double x, y;
  };
  std::vector<bar_t> bars;
  for (const auto* w : svg->all("line", "wait")) {
    // Both bars end when the train calls at 42 s: traveler 8 has waited since 0 s and traveler 2
    // since 21 s.
    if (w->at("data-station") != "PADOVA" || w->at("data-until") != "42") continue;
    const double x1 = w->number("x1");
    const double x2 = w->number("x2");
    const double from_s = std::stod(w->at("data-from"));
    // Finds the x of second 30 by its share of the bar's length: for traveler 2, (30 - 21) / (42 -
    // 21), about 0.43 of the way from x1 to x2; for traveler 8, 30 / 42, about 0.71.
    bars.push_back({std::stoi(w->at("data-traveler")),
                    x1 + (30 - from_s) / (42 - from_s) * (x2 - x1), w->number("y1")});
  }
  ASSERT_EQ(bars.size(), 2U);

  std::string probe =
      "python3 " + std::string(RAILROAD_PNG_PROBE) + " " + (dir / "graph.png").string();
  // Adds one pixel to the probe's arguments. The colours are read back below in the order of these
  // calls: seven across the leg, one beside it, then one for each bar. A change of order here
  // needs the same change there.
  const auto at = [&](double x, double y) {
    probe += " " + std::to_string(static_cast<int>(std::floor(x))) + " " +
             std::to_string(static_cast<int>(std::floor(y)));
  };
  constexpr int reach = 3;
  for (int dx = -reach; dx <= reach; ++dx) at(leg_x + dx, leg_y);
  at(leg_x - 20, leg_y);  // beside the line: the white ground
  for (const auto& b : bars) at(b.x, b.y);
  std::istringstream answer(output_of(probe));
  int png_width = 0;
  int png_height = 0;
  double inked = 0;
  answer >> png_width >> png_height >> inked;
  EXPECT_EQ(png_width, width);
  EXPECT_EQ(png_height, height);
  EXPECT_GT(inked, 0.02) << "the picture is blank";
  EXPECT_LT(inked, 0.6);
  std::vector<rgb_t> leg;
  for (int dx = -reach; dx <= reach; ++dx) {
    rgb_t p{};
    answer >> p.r >> p.g >> p.b;
    leg.push_back(p);
  }
  rgb_t ground{};
  answer >> ground.r >> ground.g >> ground.b;
  const rgb_t line = darkest(leg);
  EXPECT_TRUE(near(line, table::train_colour, 80))
      << "the train's line at (" << leg_x << ", " << leg_y << "): " << line.r << " " << line.g
      << " " << line.b;
  EXPECT_TRUE(near(ground, {"white", "#FFFFFF", 255, 255, 255, 231}, 8))
      << "beside the line: " << ground.r << " " << ground.g << " " << ground.b;
  for (const auto& b : bars) {
    rgb_t p{};
    answer >> p.r >> p.g >> p.b;
    EXPECT_TRUE(near(p, table::traveler_colour(b.traveler), 40))
        << "traveler " << b.traveler << "'s bar at (" << b.x << ", " << b.y << "): " << p.r << " "
        << p.g << " " << p.b << ", not " << table::traveler_colour(b.traveler).hex;
  }
  // Extraction from a stream that has run dry fails and stays failed, so this one check covers
  // every value read above, including the case where the probe printed nothing.
  ASSERT_TRUE(answer) << probe;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace railroad::graph
