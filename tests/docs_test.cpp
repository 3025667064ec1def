// What the documents show against what the build makes. The README's sample
// table, the fixture of the first 51 s and `make graph`'s picture all come from
// one seed of railroad-sim, the Makefile's GRAPH_SEED; the manual pages and the
// changelog carry the project's version. Each test reads the files as they are
// in the source tree, so an edit that breaks the agreement fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string source(const std::string& path) { return read_file(RAILROAD_SOURCE_DIR "/" + path); }

// The standard output of a shell command; a failed command fails the test.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    out.append(buffer.data(), n);
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What follows `prefix` on the first line that starts with it, if any.
std::optional<std::string> after_prefix(const std::string& text, const std::string& prefix) {
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// `NAME ?= VALUE` in the Makefile.
std::string make_default(const std::string& name) {
  const auto value = after_prefix(source("Makefile"), name + " ?= ");
  if (!value) ADD_FAILURE() << "the Makefile sets no default for " << name;
  return value.value_or("");
}

std::string sim(const std::string& seconds, const std::string& seed) {
  return output_of(std::string(RAILROAD_SIM_TOOL) + " " + seconds + " " + seed);
}

// The first ```text block after `heading` in the README, with its lines.
std::string readme_block_after(const std::string& heading) {
  const std::string readme = source("README.md");
  const auto at = readme.find(heading);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the README has no " << heading;
    return "";
  }
  const std::string open = "```text\n";
  const auto begin = readme.find(open, at);
  const auto end = readme.find("\n```\n", begin);
  if (begin == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no text block after " << heading;
    return "";
  }
  return readme.substr(begin + open.size(), end + 1 - begin - open.size());
}

const std::string fixture_path = "tests/fixtures/first-51-s.table";

TEST(DocsAgree, TheFixtureIsTheFirst51SecondsOfTheSampleSeed) {
  const std::string seed = make_default("GRAPH_SEED");
  ASSERT_FALSE(seed.empty());
  EXPECT_EQ(sim("51.5", seed), source(fixture_path))
      << "railroad-sim 51.5 " << seed << " (the Makefile's GRAPH_SEED) is no longer the fixture "
      << fixture_path << ": pick the seed that gives it (or make the fixture again and check "
      << "the tests that read it), and set it in the Makefile and the README";
}

TEST(DocsAgree, TheReadmesSampleIsTheSampleSeedsFirstLinesAndTheFixturesToo) {
  const std::string seed = make_default("GRAPH_SEED");
  const std::string sample = readme_block_after("## The table");
  // The README names the command that writes its sample.
  const std::string command = "railroad-sim 32.5 " + seed;
  EXPECT_NE(source("README.md").find("`" + command + "`"), std::string::npos)
      << "the README does not name " << command;
  EXPECT_EQ(sample, sim("32.5", seed)) << "the README's sample is not " << command;
  const std::string fixture = source(fixture_path);
  EXPECT_EQ(fixture.substr(0, sample.size()), sample)
      << "the README's sample is not the first lines of " << fixture_path;
}

TEST(DocsAgree, MakeGraphDrawsTheCommittedPicture) {
  const std::string seed = make_default("GRAPH_SEED");
  const std::string seconds = make_default("GRAPH_SECONDS");
  ASSERT_FALSE(seconds.empty());
  const std::string drawn = output_of(std::string(RAILROAD_SIM_TOOL) + " " + seconds + " " + seed +
                                      " | " RAILROAD_GRAPH_TOOL);
  EXPECT_TRUE(drawn == source("docs/train-graph.svg"))
      << "docs/train-graph.svg is not what `make graph` draws now (railroad-sim " << seconds << " "
      << seed << " | railroad-graph): run make graph and commit the picture";
}

// The footer of every manual page names the version that --version prints.
TEST(DocsVersion, EveryManualPageCarriesTheProjectsVersion) {
  std::vector<std::filesystem::path> pages;
  for (const auto& entry : std::filesystem::directory_iterator(RAILROAD_SOURCE_DIR "/man")) {
    if (entry.path().extension() == ".1") pages.push_back(entry.path());
  }
  std::sort(pages.begin(), pages.end());
  ASSERT_FALSE(pages.empty());
  for (const auto& page : pages) {
    // .TH NAME 1 DATE "railroad VERSION" "User Commands"
    const auto title = after_prefix(read_file(page.string()), ".TH ");
    ASSERT_TRUE(title) << page << ": no .TH line";
    const auto open = title->find('"');
    const auto close = title->find('"', open + 1);
    ASSERT_NE(close, std::string::npos) << page << ": " << *title;
    EXPECT_EQ(title->substr(open + 1, close - open - 1), "railroad " RAILROAD_VERSION) << page;
    EXPECT_EQ(title->substr(close + 1), " \"User Commands\"") << page;
  }
}

// The newest version in the changelog is the project's.
TEST(DocsVersion, TheChangelogsNewestVersionIsTheProjects) {
  const auto newest = after_prefix(source("CHANGELOG.md"), "## ");
  ASSERT_TRUE(newest) << "CHANGELOG.md has no version";
  EXPECT_EQ(*newest, RAILROAD_VERSION);
}

}  // namespace
