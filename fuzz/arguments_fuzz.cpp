// Every tool's command line on any arguments: the input is split at NUL
// bytes into argv. Each parser accepts or refuses with one line, in which
// nothing of the arguments is raw: no control byte, no byte from 0x7f up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "explore/command.hpp"
#include "graph/train_graph.hpp"
#include "sim/arguments.hpp"
#ifdef RAILROAD_FUZZ_VIEW
#include "view/arguments.hpp"
#endif

namespace {

void check_line(const std::string& message) {
  if (message.size() > 600) std::abort();
  for (const char c : message) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace railroad;
  std::vector<std::string> words = {"tool"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);
  if (words.size() > 64) return 0;
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  std::string refusal;
  if (!sim::parse_command_line(argc, argv.data(), &refusal)) check_line(refusal);

  std::string error;
  if (!explore::parse_command(argc, argv.data(), error, concurrency::milliseconds(16'000'000))) {
    check_line(error);
  }

#ifdef RAILROAD_FUZZ_VIEW
  const auto view = view::parse_command_line(argc, argv.data());
  if (const auto* e = std::get_if<view::usage_error_t>(&view)) check_line(e->message);
#endif

  // The graph reads its table only after its arguments: an empty table.
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int status = graph::run(argc, argv.data(), in, out, err);
  if (status < 0 || status > 2) std::abort();
  std::istringstream lines(err.str());
  for (std::string line; std::getline(lines, line);) check_line(line);
  return 0;
}
