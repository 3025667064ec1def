#include "startup.hpp"

#include "concurrency/platform.hpp"
#include "railroad-reporter.hpp"
#include "railroad-station.hpp"
#include "railroad-train.hpp"
#include "railroad-traveler.hpp"
#include "railroad-travelers.hpp"
#include "railroad.hpp"

namespace railroad {

void start_up() {
  start_line_model();
  start_stations();
  start_reporter();
  start_train();
  start_traveler_type();
  start_travelers();
}

void run() {
  start_up();
  // The main procedure itself does nothing; the threads never finish.
  concurrency::platform().wait_forever();
  __builtin_unreachable();  // a virtual call does not carry [[noreturn]]
}

}  // namespace railroad
