// The roster: the system's eight travelers, created and started at start-up.
#pragma once

#include <cstdint>

#include "railroad-traveler.hpp"

namespace railroad {

// Traveler `id` (1 .. 8), for inspection; nullptr before start_travelers or
// for another number.
[[nodiscard]] const traveler_t* traveler(std::int32_t id) noexcept;

// Traveler `id`'s stay in milliseconds as the roster has it (0 for another
// number), known in any process, before start-up or without it.
[[nodiscard]] std::int32_t roster_stay(std::int32_t id) noexcept;

// Start-up of the roster: creates the eight travelers in roster order and
// starts them as one group; returns once all eight have finished set-up.
void start_travelers();

}  // namespace railroad
