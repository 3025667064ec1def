// The train graph on any input, with and without a window: the first bytes
// pick the window (none, --from only, --from and --to), the rest is the table.
// The graph is drawn, or the input refused with table_error_t or
// window_error_t; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "graph/train_graph.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace railroad;
  if (size < 5) return 0;
  graph::window_t window;
  const unsigned mode = data[0] % 3;
  const auto word = [&](std::size_t at) { return static_cast<int>(data[at] << 8 | data[at + 1]); };
  if (mode >= 1) window.from = word(1) % 4000;  // mostly within the first hour
  if (mode == 2) window.to = window.from + 1 + word(3) % 3700;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 5, size - 5));
  try {
    const std::string svg = graph::draw(in, window);
    if (svg.empty()) __builtin_trap();
  } catch (const table::table_error_t&) {
  } catch (const graph::window_error_t&) {
  }
  return 0;
}
