// The railroad system as a program for the kit's tools: the start-up, the
// invariants checked after every step and the table's rules at the end, and
// the outcome of a run that railroad-explore lists. railroad-sim --schedule
// and railroad-explore get the system only through these hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "explore/command.hpp"
#include "explore/explorer.hpp"
#include "railroad.hpp"
#include "sim/replay.hpp"

namespace railroad::check {

// The threads of the system: main, the train, the travelers.
inline constexpr std::size_t system_threads = 2 + population;

// For railroad-sim --schedule.
[[nodiscard]] sim::replay_program_t replay_program() noexcept;

// For railroad-explore; its outcome is padova_boarders.
[[nodiscard]] explore::program_t explore_program() noexcept;
// How the report introduces the outcomes.
inline constexpr char outcome_title[] = "first call at PADOVA, travelers who board";
// The longest span railroad-explore takes. One run of the explorer holds at
// most 32768 steps and a table of 256 KiB; the system makes about 1.62 steps
// and 14.9 bytes of table a simulated second (measured: 32310 steps and
// 296898 bytes for 20000 s), so the table runs out first, near 17600 s.
// 16000 s leaves room for schedules whose tables are longer.
inline constexpr std::int64_t longest_explored_ms = 16'000'000;
// With fine steps about 3.55 steps a simulated second (7096 for 2000 s), so
// the steps run out near 9200 s; 7000 s leaves the same room.
inline constexpr std::int64_t longest_explored_fine_ms = 7'000'000;
// All of it, for railroad-explore.
[[nodiscard]] explore::explored_program_t explored_system() noexcept;

// The travelers who board at the train's first call at PADOVA ("3 5", or
// "nobody"), read from the table through the table reader: those who boarded
// there as the next status line shows. When the table ends before that line,
// the table cannot tell, and the system's own state at the end of the run
// (en_route, who is aboard) answers instead: so call it only in the process
// that ran the system, at the end of its run. Empty when the table has no
// call at PADOVA or is not a table.
[[nodiscard]] std::string padova_boarders(std::string_view table);

// The travelers who did not get on at the first call at the station of
// their first trip ("1 6", or "nobody"), among those whose first call there
// is over: in the table (the next status line), or, for the table's last
// call, in the system's state at the end of the run (call it then, in the
// process that ran it; in another process that call's travelers are not
// listed). With threads late, those not yet queued are left for
// the next train; on time, only a full train leaves anyone. Empty for a table
// the reader refuses.
[[nodiscard]] std::string left_at_first_call(std::string_view table);

// Whether a table that begins so has the line of the call after the first
// at PADOVA, so that who boarded there is known for good.
[[nodiscard]] bool padova_settled(std::string_view table);

}  // namespace railroad::check
