// The roster: the system's eight travelers, created and started at start-up.
#pragma once

#include <cstdint>

#include "railroad-traveler.hpp"

namespace railroad {

// Traveler `id` (1 .. 8), for inspection; nullptr before start_travelers or
// for another number.
[[nodiscard]] const traveler_t* traveler(std::int32_t id) noexcept;

// Start-up of the roster: creates the eight travelers in roster order and
// starts them as one group; returns once all eight have finished set-up.
void start_travelers();

}  // namespace railroad
