#include "startup.hpp"

#include "concurrency/platform.hpp"
#include "railroad-station.hpp"
#include "railroad.hpp"

namespace railroad {

void start_up() {
  start_line_model();
  start_stations();
}

void run() {
  start_up();
  // The main procedure itself does nothing; the threads never finish.
  concurrency::platform().wait_forever();
  __builtin_unreachable();  // a virtual call does not carry [[noreturn]]
}

}  // namespace railroad
