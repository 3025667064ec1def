// The schedule reader on any input, fed in pieces cut where the first byte
// says: the same schedule (or the same refusal) as when fed whole, and never
// more held than its bounds allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using railroad::sim::schedule_reader_t;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t slots = 1 + data[0] % 16;
  schedule_reader_t whole(slots);
  const bool whole_ok = whole.take(text) && whole.finish();
  schedule_reader_t pieces(slots);
  bool ok = true;
  for (std::size_t at = 0; ok && at < text.size(); at += step)
    ok = pieces.take(text.substr(at, step));
  ok = ok && pieces.finish();
  if (ok != whole_ok || pieces.error() != whole.error()) std::abort();
  if (ok && pieces.schedule().choices != whole.schedule().choices) std::abort();
  if (pieces.schedule().choices.size() > schedule_reader_t::most_choices) std::abort();
  // Every choice names a slot, or the clock's move in a schedule with late threads.
  const bool late = pieces.schedule().late.has_value();
  for (const auto c : pieces.schedule().choices) {
    if (c >= slots && !(late && c == railroad::sim::clock_move)) std::abort();
  }
  if (ok && late != whole.schedule().late.has_value()) std::abort();
  // A refusal is one line, its bad word escaped and cut short.
  const std::string& error = pieces.error();
  if (error.find('\n') != std::string::npos || error.size() > 400) std::abort();
  for (const char c : error) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
  }
  return 0;
}
