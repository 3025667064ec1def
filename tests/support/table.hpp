// The table as the real binary writes it, for tests that read its output:
// the header lines, the first trips, status lines, and checks that a line is
// one of the table's lines, whole.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace railroad::testing {

inline const std::string header_1 = "   TIME CALLING @ ABOARD       | TRAVELER FROM    TO\n";
inline const std::string header_2 = "   ----------------------------+-------------------------\n";
// The same two lines as a reader of lines sees them, without their line feeds.
inline const std::string header_1_text = header_1.substr(0, header_1.size() - 1);
inline const std::string header_2_text = header_2.substr(0, header_2.size() - 1);

// The eight traveler lines stamped 0, in traveler order.
inline const std::vector<std::string> first_trips = {
    "      0                        |     1    VERONA  VENEZIA\n",
    "      0                        |     2    VICENZA PADOVA \n",
    "      0                        |     3    PADOVA  VERONA \n",
    "      0                        |     4    VENEZIA VICENZA\n",
    "      0                        |     5    PADOVA  VERONA \n",
    "      0                        |     6    VERONA  MESTRE \n",
    "      0                        |     7    MESTRE  VICENZA\n",
    "      0                        |     8    PADOVA  VERONA \n",
};

// A status line: `station` is its 7-character name, `aboard` like " 1 6".
inline std::string status_line(int stamp, const std::string& station, const std::string& aboard) {
  std::string stamp_field = std::to_string(stamp);
  stamp_field.insert(0, 7 - stamp_field.size(), ' ');
  std::string line = stamp_field + " " + station + "   [" + aboard + " ]";
  line.append(31 - line.size(), ' ');
  return line + "|\n";
}

namespace detail {
inline bool is_stamp(
    const std::string& field) {  // 7 characters: a space, then right-aligned digits
  const auto digits = field.find_first_not_of(' ');
  return field.size() == 7 && digits != std::string::npos && digits >= 1 &&
         field.find_first_not_of("0123456789", digits) == std::string::npos;
}
inline bool is_station(const std::string& name) {
  for (const char* stop : {"VERONA ", "VICENZA", "PADOVA ", "MESTRE ", "VENEZIA"}) {
    if (name == stop) return true;
  }
  return false;
}
inline bool is_traveler_number(char c) { return c >= '1' && c <= '8'; }
}  // namespace detail

// Whether `line` is a header line, a status line or a traveler line, whole.
inline bool is_table_line(const std::string& line) {
  using namespace detail;
  if (line == header_1 || line == header_2) return true;
  if (line.size() == 33) {  // stamp, station, "   [", " n" each, " ]", spaces, "|"
    if (!is_stamp(line.substr(0, 7)) || line[7] != ' ' || !is_station(line.substr(8, 7)) ||
        line.substr(15, 4) != "   [" || line.substr(31) != "|\n") {
      return false;
    }
    std::size_t i = 19;
    while (i + 1 < 31 && line[i] == ' ' && is_traveler_number(line[i + 1])) i += 2;
    if (line.substr(i, 2) != " ]") return false;
    return line.find_first_not_of(' ', i + 2) == 31;
  }
  if (line.size() == 58) {  // stamp, 24 spaces, "|", 5 spaces, n, 4 spaces, from, " ", to
    return is_stamp(line.substr(0, 7)) && line.substr(7, 24) == std::string(24, ' ') &&
           line.substr(31, 6) == "|     " && is_traveler_number(line[37]) &&
           line.substr(38, 4) == "    " && is_station(line.substr(42, 7)) && line[49] == ' ' &&
           is_station(line.substr(50, 7)) && line[57] == '\n';
  }
  return false;
}

inline bool is_status_line(const std::string& line) {
  return line.size() == 33 && is_table_line(line);
}
inline int stamp_of(const std::string& line) { return std::stoi(line.substr(0, 7)); }
inline std::string station_of(const std::string& line) { return line.substr(8, 7); }
inline std::string aboard_of(const std::string& line) {
  const auto open = line.find('[');
  return line.substr(open + 1, line.find(" ]") - open - 1);
}

// The first lines up to the first call at VERONA, traveler lines sorted.
inline std::vector<std::string> sorted_trips(const std::vector<std::string>& lines) {
  std::vector<std::string> trips(lines.begin() + 2, lines.begin() + 10);
  std::sort(trips.begin(), trips.end());
  return trips;
}

}  // namespace railroad::testing
