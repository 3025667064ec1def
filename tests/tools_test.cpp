// Every tool's command line behaves the same: --help and --version win
// wherever they stand, a bad argument gives one line naming it (escaped and
// cut short) and the tool's usage line, with status 2; and what each tool
// refuses of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "concurrency/exit_status.hpp"
#include "explore/command.hpp"
#include "tool/options.hpp"
#include "tool/quote.hpp"

namespace railroad {
namespace {

namespace exit_status = concurrency::exit_status;

// What one finished child leaves behind: how it ended and everything it wrote. The initial -1 is
// no value that an exit or a signal can give, so a result left unfilled matches no expected
// status.
struct result_t {
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps each byte as the tool wrote it. A file that cannot be opened reads as empty
// text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `program` with `args` (no shell: any byte may be in them), standard
// input from /dev/null.
result_t run(const char* program, const std::vector<std::string>& args) {
  // Test processes run side by side: files of this process's own.
  const std::string stem = ::testing::TempDir() + "tools_test." + std::to_string(::getpid());
  // Named before the fork, so that parent and child agree on the paths. Calls within one process
  // reuse the same names, which works because each call waits for its child and unlinks both files
  // before it returns.
  const std::string out = stem + ".out";
  const std::string err = stem + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The pointers reach into the strings of `args`, which stay unchanged until execv; execv needs
    // the null pointer at the end.
    std::vector<const char*> argv = {program};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Reopening the standard streams moves the descriptors beneath them, which the program
    // inherits through execv. A failure leaves by _exit, so that the child neither flushes output
    // buffered by the test process nor runs its exit handlers.
    if (std::freopen("/dev/null", "r", stdin) == nullptr ||
        std::freopen(out.c_str(), "w", stdout) == nullptr ||
        std::freopen(err.c_str(), "w", stderr) == nullptr) {
      ::_exit(exit_status::child_setup);
    }
    ::execv(program, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  // The files are read only after the child has ended, when its output is complete.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is folded into the status as a shell does it: exit 2 gives 2, signal 11
  // gives 139. The braces evaluate left to right, and both files are read before they are
  // unlinked.
  result_t r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out),
             read_file(err)};
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

// `usage` is compared as a prefix: a text that ends in a newline fixes the whole line, a shorter
// one leaves the rest open.
struct tool_t {
  const char* name;
  const char* path;
  const char* usage;  // the start of its usage line
};

std::vector<tool_t> tools() {
  std::vector<tool_t> all = {
      {"railroad-sim", RAILROAD_SIM_TOOL, "usage: railroad-sim SECONDS [SEED]\n"},
      {"railroad-graph", RAILROAD_GRAPH_TOOL, "usage: railroad-graph "},
      {"railroad-explore", RAILROAD_EXPLORE_TOOL, "usage: railroad-explore "},
  };
#ifdef RAILROAD_VIEW_TOOL
  // Listed only in a build that defines its path; the tests that loop over the tools then cover it
  // too.
  all.push_back({"railroad-view", RAILROAD_VIEW_TOOL, "usage: railroad-view "});
#endif
  return all;
}

TEST(Tools, HelpAndVersionWinWhereverTheyStand) {
  for (const tool_t& t : tools()) {
    // The rows with an unknown option or a stray operand in front show that the first bad argument
    // must not end the search for a help request.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--bogus", "--help"}, {"extra", "-h", "--bogus"}}) {
      const result_t r = run(t.path, args);
      EXPECT_EQ(r.status, exit_status::success) << t.name << " " << args[0] << ": " << r.err;
      // Searching backwards from position 0 can match only at 0, so this asks whether the output
      // starts with the usage text.
      EXPECT_EQ(r.out.rfind(t.usage, 0), 0U) << t.name << " " << args[0] << ": " << r.out;
      EXPECT_EQ(r.err, "") << t.name;
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"--bogus", "--version"}}) {
      const result_t r = run(t.path, args);
      EXPECT_EQ(r.status, exit_status::success) << t.name;
      EXPECT_EQ(r.out, std::string(t.name) + " (railroad) " RAILROAD_VERSION "\n") << t.name;
    }
  }
}

// Help or version that standard output does not take: one line, status 1.
TEST(Tools, AWriteErrorOfHelpIsSaid) {
  for (const tool_t& t : tools()) {
    for (const char* request : {"--help", "--version"}) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // /dev/full opens normally but fails each write with "no space left", so the error arises
        // only when the tool writes its text.
        if (std::freopen("/dev/full", "w", stdout) == nullptr) ::_exit(exit_status::child_setup);
        // The child's own pid is the value fork returns to the parent, so both sides build the
        // same path without passing it.
        const std::string err =
            ::testing::TempDir() + "tools_test_full." + std::to_string(::getpid());
        if (std::freopen(err.c_str(), "w", stderr) == nullptr) ::_exit(exit_status::child_setup);
        ::execl(t.path, t.path, request, static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      const std::string err_path = ::testing::TempDir() + "tools_test_full." + std::to_string(pid);
      const std::string err = read_file(err_path);
      ::unlink(err_path.c_str());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_status::failure)
          << t.name << " " << request;
      EXPECT_EQ(err, std::string(t.name) + ": write error: No space left on device\n")
          << t.name << " " << request;
    }
  }
}

TEST(Tools, ABadOptionIsNamedEscapedWithTheUsageLine) {
  // The part before the filler is 7 bytes: two dashes, escape, "[2J" and bell.
  const std::string hostile = "--\x1b[2J\x07" + std::string(100, 'x');
  // The cut counts bytes of the argument, not characters shown: 7 plus 57 fillers make 64, though
  // the two escapes widen the text between the quote and the dots to 70 characters.
  const std::string shown = "'--\\x1b[2J\\x07" + std::string(64 - 7, 'x') + "...'";
  for (const tool_t& t : tools()) {
    const result_t r = run(t.path, {hostile});
    EXPECT_EQ(r.status, exit_status::usage) << t.name;
    EXPECT_EQ(r.out, "") << t.name;
    EXPECT_EQ(r.err.rfind(std::string(t.name) + ": unknown option " + shown + "\n" + t.usage, 0),
              0U)
        << t.name << ": " << r.err;
    // One newline ends the error and one the usage line; a third would mean that the message
    // spilled over.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << t.name << ": " << r.err;
  }
}

TEST(Tools, TheGraphRefusesASignedStamp) {
  // A lenient conversion would read "-0" and "+0" as 0 and " 3" as 3, all within range, so a range
  // check alone would not refuse them.
  for (const char* value : {"-0", "+0", "-1", " 3"}) {
    const result_t r = run(RAILROAD_GRAPH_TOOL, {"--from", value});
    EXPECT_EQ(r.status, exit_status::usage) << value;
    EXPECT_NE(r.err.find("--from takes whole seconds, 0 to 86400, not '"), std::string::npos)
        << r.err;
  }
}

// A span whose runs the explorer cannot hold is refused as the arguments
// are read, naming the limit, not found later as if it were a fault.
TEST(Tools, TheExplorerRefusesASpanItCannotFinish) {
  const result_t r = run(RAILROAD_EXPLORE_TOOL, {"100000"});
  EXPECT_EQ(r.status, exit_status::usage);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("railroad-explore: SECONDS '100000' is too long: a run of at most 16000 "
                        "simulated seconds can be explored\nusage: railroad-explore ",
                        0),
            0U)
      << r.err;
  std::string error;
  // The accepted case calls the parser directly, because running the tool would start the
  // exploration. The limit itself is allowed: 16000 s is exactly 16'000'000 ms, and the next case
  // is one millisecond more.
  const char* const at_limit[] = {"railroad-explore", "16000"};
  EXPECT_TRUE(explore::parse_command(2, at_limit, error, concurrency::milliseconds(16'000'000)))
      << error;
  const char* const past[] = {"railroad-explore", "16000.001"};
  EXPECT_FALSE(explore::parse_command(2, past, error, concurrency::milliseconds(16'000'000)));
  // Fine steps take more steps a second: a limit of their own.
  const result_t fine = run(RAILROAD_EXPLORE_TOOL, {"--fine-steps", "7000.001"});
  EXPECT_EQ(fine.status, exit_status::usage);
  EXPECT_EQ(fine.err.rfind("railroad-explore: SECONDS '7000.001' is too long: a run of at most "
                           "7000 simulated seconds can be explored with --fine-steps\n",
                           0),
            0U)
      << fine.err;
  const char* const fine_at_limit[] = {"railroad-explore", "--fine-steps", "7000"};
  // The first limit is for ordinary steps, the second for fine ones.
  const auto parsed =
      explore::parse_command(3, fine_at_limit, error, concurrency::milliseconds(16'000'000),
                             concurrency::milliseconds(7'000'000));
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(parsed) << error;
  EXPECT_TRUE(parsed->fine_steps);
}

TEST(Tools, AFailureOfTheExplorerIsNotAFault) {
  explore::explore_report_t r;
  r.complete = true;
  EXPECT_EQ(explore::exit_status(r), exit_status::success);
  r.violations = 1;
  EXPECT_EQ(explore::exit_status(r), exit_status::failure);
  // The violation is still set, so this also shows that an error outranks it.
  r.error = "a run did not follow its job";
  EXPECT_EQ(explore::exit_status(r), exit_status::internal_error);
  EXPECT_NE(exit_status::internal_error, exit_status::failure);
}

TEST(ToolOptions, TheRulesOfEveryCommandLine) {
  // The second field is the short form, the third the words used when a value is missing; leaving
  // the third empty makes an option that takes no value.
  static constexpr tool::option_spec_t specs[] = {
      {"--to", {}, "a number of seconds"}, {"--jobs", "-j", "a value"}, {"--quiet", {}, {}}};
  struct case_t {
    std::vector<const char*> args;
    std::string parsed;  // options and operands, or the error
  };
  // A value may be attached or be the next word, even one with a leading dash such as "-0".
  // Repeats are kept in order, under the long name. "-1" and a lone "-" count as operands while
  // "-x" is an unknown option, and "--" is dropped and turns what follows into operands.
  const std::vector<case_t> cases = {
      {{"--to", "5", "x"}, "--to=5 | x"},
      {{"--to=5", "-j3", "-j", "4", "--jobs=2"}, "--to=5 --jobs=3 --jobs=4 --jobs=2 |"},
      {{"--to", "-0"}, "--to=-0 |"},
      {{"-1", "-", "--", "--to"}, "| -1 - --to"},
      {{"--quiet", "a"}, "--quiet= | a"},
      {{"--to"}, "error: --to needs a number of seconds"},
      {{"--quiet=1"}, "error: unknown option '--quiet=1'"},
      {{"-x"}, "error: unknown option '-x'"},
  };
  for (const case_t& c : cases) {
    std::vector<const char*> argv = {"tool"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto parsed = tool::parse_command_line(static_cast<int>(argv.size()), argv.data(), specs);
    std::string text;
    if (const auto* e = std::get_if<tool::usage_error_t>(&parsed)) {
      text = "error: " + e->message;
    } else {
      const auto& line = std::get<tool::command_line_t>(parsed);
      for (const auto& o : line.options) {
        // Each option ends in a space and each operand begins with one, so the bar stands alone on
        // whichever side is empty: "--to=5 |" or "| a".
        text += std::string(o.name) + "=" + std::string(o.value) + " ";
      }
      text += "|";
      for (const auto& o : line.operands) text += " " + std::string(o);
    }
    EXPECT_EQ(text, c.parsed) << c.args[0];
  }
  // The length is given because the constructor would otherwise stop at the zero byte after "a".
  // Quote and backslash gain a backslash, the two unprintable bytes become hex.
  EXPECT_EQ(tool::quoted(std::string("a\0\"\\\x7f", 5)), "\"a\\x00\\\"\\\\\\x7f\"");
}

}  // namespace
}  // namespace railroad
