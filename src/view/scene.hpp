// What the picture shows: the state of the line after the lines shown so far,
// as the table reader derives it, and the last lines of the table.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "railroad.hpp"

namespace railroad::table {
class table_reader_t;
}

namespace railroad::view {

struct waiting_t {
  int traveler = 0;
  // Waited at the station of the train's last call, which left with room:
  // may have got on there; the next status line tells.
  bool pending = false;
  // Calls of this wait that left full without it, the last call included
  // when it left with no free place.
  int left_behind = 0;
};

struct scene_t {
  static constexpr std::size_t kept_lines = 64;

  int stamp = 0;  // the last stamp shown
  bool called = false;
  address_t call_station = address_t::VERONA;  // the train's last call
  int call_stamp = 0;
  std::vector<int> listed;  // aboard as the train arrived there
  std::vector<int> riding;  // certainly aboard as it leaves
  // Of the travelers marked pending at the last call, how many got on: the
  // free places settle it when every one of them met the train (their lines
  // came before its call's line) or there are at least as many of those as
  // places. unknown_boarded: some may have, how many is not known.
  static constexpr int unknown_boarded = -1;
  int boarded = 0;
  std::array<std::vector<waiting_t>, station_count> waiting;  // in order of arrival
  std::array<std::vector<int>, station_count> staying;
  std::deque<std::string> recent;  // the last lines of the table, oldest first

  // Takes the reader's state after it has taken `line`.
  void update(const table::table_reader_t& reader, std::string_view line);
};

}  // namespace railroad::view
