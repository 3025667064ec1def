// The roster: the system's eight travelers, created and started at start-up.
#pragma once

namespace railroad {

// Start-up of the roster: creates the eight travelers in roster order and
// starts them as one group; returns once all eight have finished set-up.
void start_travelers();

}  // namespace railroad
