// The system's start-up, in its fixed order, and the final wait.
#pragma once

namespace railroad {

// Brings the whole system up, step by step, each step ending before the next:
// the line model, the stations, ... Returns once everything has started.
void start_up();

// start_up, then the main thread waits for ever. Never returns.
[[noreturn]] void run();

}  // namespace railroad
