// The traveler line: each time a traveler starts waiting for a train, one line
// saying when, which traveler, from where and to where. Lines go through the
// printer monitor, so traveler lines never mix with one another.
#pragma once

#include <cstdint>

#include "railroad.hpp"

namespace railroad {

// Writes traveler `id`'s line for a trip from `from` to `to`, stamped with the
// time of writing. Blocks while another traveler holds the printer, and while
// standard output does not take the line; the whole line is written when it
// returns. Throws range_error_t, leaving the printer free and writing nothing,
// when the stamp is out of range.
void report(std::int32_t id, address_t from, address_t to);

// Start-up of the reporter: creates the printer. Run once, before any thread.
void start_reporter() noexcept;

}  // namespace railroad
