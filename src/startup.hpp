// The system's start-up, in its fixed order, and the final wait.
#pragma once

namespace railroad {

// Brings the whole system up on the calling thread, each step ending before
// the next begins: the line model (start_time, system_time), the stations, the
// printer, the train (running from here on, header lines written), the
// traveler type, the eight travelers (each set up). Run once.
void start_up();

// start_up, then the main thread waits for ever on the threads, which never
// finish. Never returns.
[[noreturn]] void run();

}  // namespace railroad
