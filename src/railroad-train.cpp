#include "railroad-train.hpp"

#include <array>
#include <cassert>
#include <optional>
#include <string_view>

#include "concurrency/platform.hpp"
#include "output/text_output.hpp"
#include "railroad-station.hpp"
#include "table_layout.hpp"
#include "time_io.hpp"

namespace railroad {
namespace {

std::optional<train_t> the_train;

// The piece that closes a status line with n entries: a space, the bracket,
// then spaces up to the bar in column 32. Past capacity, which cannot occur,
// the line still ends in the bar.
std::string_view closing(load_t n) noexcept {
  static constexpr std::array<layout::closing_t, 5> pieces = {
      layout::closing(0), layout::closing(1), layout::closing(2), layout::closing(3),
      layout::closing(4)};
  const auto i = static_cast<std::size_t>(n.value());
  return i < pieces.size() ? pieces[i].view() : std::string_view(" ]|");
}

// Pieces 3 to 5 of the status line: the travelers aboard, in ascending number.
void aboard() {
  output::write_text(layout::list_opening);
  load_t n{0};
  for (std::int32_t i = traveler_id_t::first; i <= traveler_id_t::last; ++i) {
    en_route.variable(traveler_id_t(i)).reading();
    if (en_route[traveler_id_t(i)]) {
      output::write_text(output::number_image(i));
      ++n;
    }
  }
  output::write_line(closing(n));
}

void report(address_t station) {
  write_stamp();
  output::write_text(output::join(" ", stop(station)));
  aboard();
}

}  // namespace

void report_call(address_t station) { report(station); }

void train_t::set_up() {
  load_ = load_t(0);
  next_ = start_time + milliseconds(100);
  output::write_line(layout::header_1);
  output::write_line(layout::header_2);
}

void train_t::run() {
  concurrency::platform().sleep_until(next_);
  for (;;) {
    for (const address_t station : running_order) {
      report(station);
      station_t& here = railway(station);
      here.calling(load_);
      here.boarding();
      load_ = here.departing();
      next_ = next_ + travel_time(station);
      concurrency::platform().sleep_until(next_);
    }
  }
}

const train_t* train() noexcept { return the_train.has_value() ? &*the_train : nullptr; }

void start_train() {
  assert(!the_train.has_value());
  the_train.emplace();
  concurrency::start_group_t group;
  group.add(*the_train);
  group.start();
}

}  // namespace railroad
