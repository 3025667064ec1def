#include "railroad-reporter.hpp"

#include <cassert>
#include <optional>

#include "concurrency/monitor.hpp"
#include "output/text_output.hpp"
#include "table_layout.hpp"
#include "time_io.hpp"

namespace railroad {
namespace {

// Procedures only: the lock keeps a whole line, stamp included, to one writer.
// Each stamp's clock reading is taken with the printer held, so traveler-line
// stamps never decrease down the output.
class printer_t final : public concurrency::monitor_t {
 public:
  printer_t() noexcept : monitor_t("printer") {}

  void print(std::int32_t id, address_t from, address_t to) EXCLUDES(mutex_) {
    procedure_t p(*this);
    write_stamp();
    output::write_line(output::join(layout::before_number, output::number_image(id),
                                    layout::before_from, stop(from), layout::between_stations,
                                    stop(to)));
  }
};

std::optional<printer_t> printer;

}  // namespace

void report(std::int32_t id, address_t from, address_t to) {
  assert(printer.has_value() && "the printer is created at start-up");
  printer->print(id, from, to);
}

void start_reporter() noexcept {
  assert(!printer.has_value());
  printer.emplace();
}

}  // namespace railroad
