// Reading the real binary's table line by line, up to a given call.
#pragma once

#include <string>
#include <vector>

#include "railroad_process.hpp"
#include "table.hpp"

namespace railroad::testing {

// Reads lines into `lines` until a status line for `station` (7 characters)
// has been read; false if the output ends or `limit` passes first.
inline bool read_through_call(railroad_process_t& process, const std::string& station,
                              std::vector<std::string>& lines, deadline_t limit) {
  for (;;) {
    auto line = process.next_line(limit);
    if (!line) return false;
    lines.push_back(*line);
    if (is_status_line(*line) && station_of(*line) == station) return true;
  }
}

}  // namespace railroad::testing
