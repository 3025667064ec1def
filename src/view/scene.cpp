#include "view/scene.hpp"

#include <algorithm>

#include "table/table.hpp"

namespace railroad::view {

void scene_t::update(const table::table_reader_t& reader, std::string_view line) {
  recent.emplace_back(line);
  while (recent.size() > kept_lines) recent.pop_front();

  stamp = reader.stamp();
  const auto& call = reader.last_call();
  called = call.has_value();
  listed.clear();
  if (call) {
    call_station = call->station;
    call_stamp = call->stamp;
    listed.assign(call->aboard.begin(), call->aboard.end());
  }
  const auto riding_set = reader.riding();
  riding.assign(riding_set.begin(), riding_set.end());
  const auto pending = reader.pending();
  int met = 0;      // pending and met the train: may have got on
  int certain = 0;  // of those, their lines came before the call's
  for (const address_t station : running_order) {
    auto& here = waiting[index(station)];
    here.clear();
    for (const int n : reader.waiting(station)) {
      const auto& state = reader.traveler(n);
      // Only a wait that began before the call, or in its second, can have met
      // the train there; and with no free place the train took nobody.
      const bool met_the_train =
          call && call->station == station &&
          std::find(pending.begin(), pending.end(), n) != pending.end() &&
          (state.wait_order < call->line_number || state.since == call->stamp);
      const bool room = reader.free_places() > 0;
      if (met_the_train && room) {
        ++met;
        if (state.wait_order < call->line_number) ++certain;
      }
      here.push_back(waiting_t{n, met_the_train && room,
                               state.left_behind + (met_the_train && !room ? 1 : 0)});
    }
    const auto stay = reader.staying(station);
    staying[index(station)].assign(stay.begin(), stay.end());
  }
  // Everyone who met the train with room got on, up to the free places.
  const int places = reader.free_places();
  const int fewest = std::min(certain, places);
  const int most = std::min(met, places);
  boarded = fewest == most ? most : unknown_boarded;
}

}  // namespace railroad::view
