// railroad-view in a real terminal. tmux runs
//   railroad-sim 60 SEED | railroad-view --speed 30 --exit-at-end
// in a detached pane of 80 x 24 on a server of the test's own. The table's
// end is held back until the test has read the last picture (tmux wait-for),
// so the test reads it while the view still shows it; then the view reaches
// the end of its input, leaves by itself, and the pane must be back on its
// normal screen. The sample seed's first 60 s (the Makefile's GRAPH_SEED) are the
// fixture of the first 51 s.
// A second test feeds the fixture to a live view through a FIFO, a few lines
// at a time. Every wait polls the pane up to a deadline; none orders by sleeping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "railroad.hpp"
#include "table/table.hpp"

namespace {

using namespace railroad;

struct result_t {
  int status = -1;
  std::string out;
};

result_t shell(const std::string& command) {
  result_t r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    r.out.append(buffer.data(), n);
  }
  r.status = ::pclose(pipe);
  return r;
}

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (const char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A tmux server of the test's own, killed when the test is done with it.
class tmux_t {
 public:
  explicit tmux_t(const std::string& name)
      : socket_("railroad-view-" + name + "-" + std::to_string(::getpid())) {}
  tmux_t(const tmux_t&) = delete;
  tmux_t& operator=(const tmux_t&) = delete;
  ~tmux_t() {
    shell(command("kill-server"));
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());  // tmux leaves it behind
  }

  // Notes where the server's socket is, once it runs.
  void started() {
    socket_path_ = run("display-message -p '#{socket_path}'").out;
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
  }

  [[nodiscard]] std::string command(const std::string& rest) const {
    return "tmux -L " + socket_ + " -f /dev/null " + rest;
  }
  result_t run(const std::string& rest) const { return shell(command(rest)); }
  [[nodiscard]] std::string pane() const { return run("capture-pane -p -t view").out; }
  [[nodiscard]] std::string alternate_on() const {
    auto out = run("display-message -p -t view '#{alternate_on}'").out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  std::string socket_;
  std::string socket_path_;
};

// Polls the pane until `ready` holds; the last capture either way.
template <typename ready_t>
std::string wait_for_pane(const tmux_t& tmux, ready_t ready, bool& ok) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string pane;
  for (;;) {
    pane = tmux.pane();
    if (ready(pane)) {
      ok = true;
      return pane;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ok = false;
      return pane;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll, not an order
  }
}

std::vector<std::string> rows_of(const std::string& pane) {
  std::vector<std::string> rows;
  std::istringstream in(pane);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

std::string trimmed(const stop_name_t& name) {
  std::string text(name.data(), name.size());
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string load_image(table::traveler_set_t set) { return "[" + set.image() + " ]"; }

TEST(ViewInTmux, ShowsTheFixturesLastStateThenLeavesTheNormalScreen) {
  if (shell("command -v tmux").status != 0) GTEST_SKIP() << "tmux is not installed";

  // What the picture must show: the fixture's state at its end.
  table::table_reader_t reader;
  std::ifstream fixture(RAILROAD_FIXTURES "/first-51-s.table");
  std::string last_line;
  for (std::string line; std::getline(fixture, line); last_line = line) reader.take(line);
  reader.finish();
  ASSERT_TRUE(reader.last_call());
  last_line.erase(last_line.find_last_not_of(' ') + 1);  // the pane has no trailing spaces

  tmux_t tmux("tmux-test");
  const std::string gate = tmux.command("wait-for input-may-end");
  const std::string script =
      "printf 'before the view\\n'; { " RAILROAD_SIM_TOOL " 60 " RAILROAD_SAMPLE_SEED "; " + gate +
      "; } | " RAILROAD_VIEW_TOOL
      " --speed 30 --exit-at-end; echo \"view ended with status $?\"; " +
      tmux.command("wait-for test-done");
  ASSERT_EQ(
      tmux.run("new-session -d -s view -x 80 -y 24 " + quoted("sh -c " + quoted(script))).status,
      0);
  tmux.started();

  // The last picture: the last line of the table among the last lines shown.
  bool shown = false;
  const std::string picture = wait_for_pane(
      tmux,
      [&](const std::string& pane) {
        return pane.find(last_line) != std::string::npos &&
               pane.find("last call: 48 s") != std::string::npos;
      },
      shown);
  ASSERT_TRUE(shown) << picture;
  EXPECT_EQ(tmux.alternate_on(), "1");
  std::cout << "The pane, with the whole table shown:\n" << picture;

  const auto rows = rows_of(picture);
  // The stations, in running order on one row; the columns of their names.
  auto names_in_order = [](const std::string& row) {
    std::vector<std::size_t> found;
    std::size_t at = 0;
    for (const address_t station : running_order) {
      const std::string name = trimmed(stop(station));
      at = row.find(name, at);
      if (at == std::string::npos) return std::vector<std::size_t>{};
      found.push_back(at);
      at += name.size();
    }
    return found;
  };
  std::size_t label_row = 0;
  std::vector<std::size_t> names;
  while (label_row < rows.size() && (names = names_in_order(rows[label_row])).empty()) {
    ++label_row;
  }
  ASSERT_LT(label_row, rows.size()) << "no row with the stations in running order\n" << picture;
  for (const address_t station : running_order) {
    // Under each station, its waiting travelers in order of arrival, down to
    // the return run.
    const std::string name = trimmed(stop(station));
    const std::size_t col = names[index(station)] + name.size() / 2;
    std::vector<int> shown_waiting;
    for (std::size_t r = label_row + 1; r < rows.size() && rows[r].find("+-") != 1; ++r) {
      const char c = col < rows[r].size() ? rows[r][col] : ' ';
      if (c >= '1' && c <= '8') shown_waiting.push_back(c - '0');
    }
    EXPECT_EQ(shown_waiting, reader.waiting(station)) << name << "\n" << picture;
  }
  // The train's load at its last call, and the train on its way with it.
  const auto& call = *reader.last_call();
  EXPECT_NE(picture.find("last call: " + std::to_string(call.stamp) + " s " +
                         trimmed(stop(call.station)) + ", arrived with " + load_image(call.aboard)),
            std::string::npos)
      << picture;
  EXPECT_NE(picture.find(load_image(reader.riding())), std::string::npos) << picture;
  // 1 waits at VENEZIA, where the train last called: it may have got on.
  EXPECT_EQ(reader.waiting(address_t::VENEZIA), std::vector<int>{1});

  // Let the table end: the view leaves by itself, back to the normal screen.
  ASSERT_EQ(tmux.run("wait-for -S input-may-end").status, 0);
  bool ended = false;
  const std::string after = wait_for_pane(
      tmux,
      [](const std::string& pane) { return pane.find("view ended with") != std::string::npos; },
      ended);
  ASSERT_TRUE(ended) << after;
  EXPECT_NE(after.find("view ended with status 0"), std::string::npos) << after;
  EXPECT_EQ(tmux.alternate_on(), "0");
  EXPECT_NE(after.find("before the view"), std::string::npos) << after;
  EXPECT_EQ(after.find("VICENZA"), std::string::npos) << after;
  EXPECT_EQ(after.find("last lines of the table"), std::string::npos) << after;
  tmux.run("wait-for -S test-done");
}

// Live, from a writer that is still writing: the picture follows each line
// as it comes, and at the end of the input stays until a key.
TEST(ViewInTmux, LiveThePictureFollowsTheLinesAsTheyArrive) {
  if (shell("command -v tmux").status != 0) GTEST_SKIP() << "tmux is not installed";
  std::vector<std::string> lines;
  {
    std::ifstream fixture(RAILROAD_FIXTURES "/first-51-s.table");
    for (std::string line; std::getline(fixture, line);) lines.push_back(line + "\n");
  }
  // A FIFO in a folder of the test's own, removed however the test ends.
  struct fifo_t {
    std::string dir;
    std::string path;
    int writer = -1;
    ~fifo_t() {
      if (writer >= 0) ::close(writer);
      if (!path.empty()) ::unlink(path.c_str());
      if (!dir.empty()) ::rmdir(dir.c_str());
    }
  } table;
  char dir_template[] = "/tmp/railroad-view-live-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  table.dir = dir_template;
  ASSERT_EQ(::mkfifo((table.dir + "/table").c_str(), 0600), 0);
  table.path = table.dir + "/table";
  // Opened for reading and writing, so that opening does not wait for the view.
  table.writer = ::open(table.path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(table.writer, 0);
  const int writer = table.writer;
  const std::string& fifo = table.path;
  auto write_lines = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += lines[i];
    return ::write(writer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };

  tmux_t tmux("live-test");
  const std::string script = RAILROAD_VIEW_TOOL " < " + fifo +
                             "; echo \"view ended with status $?\"; " +
                             tmux.command("wait-for test-done");
  ASSERT_EQ(
      tmux.run("new-session -d -s view -x 80 -y 24 " + quoted("sh -c " + quoted(script))).status,
      0);
  tmux.started();
  bool ok = false;
  auto shows = [&](const std::string& text) {
    return [text](const std::string& pane) { return pane.find(text) != std::string::npos; };
  };

  ASSERT_TRUE(write_lines(0, 13));  // up to "10 PADOVA [ 1 2 6 ]"
  std::string pane = wait_for_pane(tmux, shows("last call: 10 s PADOVA"), ok);
  ASSERT_TRUE(ok) << pane;
  EXPECT_NE(pane.find("live"), std::string::npos) << pane;
  ASSERT_TRUE(write_lines(13, 14));  // "14 MESTRE [ 1 3 5 6 ]": 8 was left at PADOVA
  pane = wait_for_pane(tmux, shows("last call: 14 s MESTRE"), ok);
  ASSERT_TRUE(ok) << pane;
  EXPECT_NE(pane.find("8!"), std::string::npos) << pane;
  ASSERT_TRUE(write_lines(14, lines.size()));
  pane = wait_for_pane(tmux, shows("last call: 48 s VENEZIA"), ok);
  ASSERT_TRUE(ok) << pane;
  EXPECT_EQ(pane.find("end of input"), std::string::npos) << pane;

  ::close(std::exchange(table.writer, -1));  // the end of the input: the picture stays until a key
  pane = wait_for_pane(tmux, shows("end of input: press a key"), ok);
  ASSERT_TRUE(ok) << pane;
  EXPECT_NE(pane.find("last call: 48 s VENEZIA"), std::string::npos) << pane;
  ASSERT_EQ(tmux.run("send-keys -t view x").status, 0);
  pane = wait_for_pane(tmux, shows("view ended with"), ok);
  ASSERT_TRUE(ok) << pane;
  EXPECT_NE(pane.find("view ended with status 0"), std::string::npos) << pane;
  EXPECT_EQ(tmux.alternate_on(), "0");
  tmux.run("wait-for -S test-done");
}

}  // namespace
