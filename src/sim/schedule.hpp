// The interface between the simulated platform and a scheduler that explores
// orders of steps: what one step of a thread touched, how the next thread is
// chosen, and the file a chosen order is kept in so that it can be run again.
//
// A step is what one thread does from one scheduling point to the next: it
// begins just before an operation that another thread can see or change (a
// monitor call begun outside any monitor, a line written outside a monitor, a
// read of system_time outside a monitor) or as the thread runs again after it
// blocked, and it ends at the thread's next such point or where it blocks.
// A step runs whole: no other thread runs inside it.
//
// Threads are named by their slot in the simulated platform: 0 is the thread
// that installed the platform ("main"), then 1, 2, ... in the order the
// threads were created (the system: 1 the train, 2 to 9 the travelers 1 to 8).
// The order of creation does not depend on the schedule, so slots name the
// same threads in every run of the same program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/platform.hpp"

namespace railroad::sim {

// Shared objects a step can touch, one bit each in a footprint. Monitors take
// bits 0 .. max_monitors - 1 in the order they were constructed (the system:
// VERONA .. VENEZIA, then the printer); the others have fixed bits.
inline constexpr std::size_t max_monitors = 24;
inline constexpr std::size_t standard_output_object = 24;  // any line written
inline constexpr std::size_t system_time_object = 25;
inline constexpr std::size_t en_route_object = 26;  // + id - 1, for travelers 1 .. 8
inline constexpr std::size_t object_count = 34;

// What a step read and wrote. Using a monitor (taking its lock, also for a
// hand-over into it) counts as writing it; a line counts as writing standard
// output. Two steps of different threads are dependent when one writes an
// object that the other reads or writes.
struct footprint_t {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;

  [[nodiscard]] constexpr bool depends_on(const footprint_t& other) const noexcept {
    return ((writes & (other.reads | other.writes)) | (reads & other.writes)) != 0;
  }
};

// The operation a step began with: thread_start, resume, entry_call and
// procedure_call (object: the monitor), line (a line written outside any
// monitor), read_system_time (outside any monitor). The library's step points
// name them, so the enumeration itself lives beside the platform seam; the
// enumerators are the same.
using step_kind_t = concurrency::step_kind_t;

// How a step ended.
enum class step_end_t : std::uint8_t {
  step_point,  // at its thread's next scheduling point; the thread can run on
  park,        // parked on a wake not yet set (an entry call that waits)
  sleep,       // asleep until a deadline in the future
  forever,     // waits for ever
  finished,    // the thread's body returned
};

struct step_record_t {
  std::uint8_t thread = 0;                       // slot
  step_kind_t kind = step_kind_t::thread_start;  //
  std::uint8_t object = 0xff;                    // for entry_call and procedure_call
  step_end_t end = step_end_t::step_point;       //
  footprint_t touched;                           // everything the step read and wrote
  std::uint32_t woke = 0;     // bit per slot that this step made runnable (unpark, or start)
  std::int64_t clock_ns = 0;  // the simulated clock during the step, from the origin
};

// Drives the simulated platform instead of its seeded generator (set it in
// sim_options_t::observer or run_options_t::observer). Every call comes from
// the thread that holds the scheduler, with nothing allocated, and none of
// the system's monitors held: the system's state may be inspected there
// (invariants.hpp). The run ends as the platform decides (at the end of the
// run, after at_end; on a deadlock), or where choose returns stop.
class schedule_observer_t {
 public:
  // Returned by choose: end the run here, without at_end (outcome stopped).
  static constexpr std::uint8_t stop = 0xff;

  schedule_observer_t() = default;
  schedule_observer_t(const schedule_observer_t&) = delete;
  schedule_observer_t& operator=(const schedule_observer_t&) = delete;

  // At a scheduling point: `runnable` lists the slots that can run now, in
  // ascending order (n >= 1); returns the one to run next, or stop.
  [[nodiscard]] virtual std::uint8_t choose(const std::uint8_t* runnable,
                                            std::size_t n) noexcept = 0;

  // A step has ended; called before the next choose.
  virtual void step_done(const step_record_t& step) noexcept = 0;

  // No thread could run, so the clock jumped to `clock_ns`; `woken` has a bit
  // for each slot that became runnable because its deadline came.
  virtual void clock_jumped(std::int64_t clock_ns, std::uint32_t woken) noexcept = 0;

 protected:
  ~schedule_observer_t() = default;
};

// The display name of object `i` ("VERONA", "printer", "standard output",
// "system_time", "en_route[3]", or "monitor 7" for monitors of tests), for
// listings and reports. A monitor's name is known in the process where it was
// constructed under the simulated platform (the child that runs the system);
// elsewhere a monitor is "monitor i".
[[nodiscard]] std::string object_name(std::size_t i);

// A schedule as a file keeps it: the slot chosen at each scheduling point at
// which two or more threads could run, in order. Where the list ends, the run
// goes on with the lowest runnable slot at every point.
//
// The file is text: lines starting with '#' are comments; every other line
// holds one or more slot numbers in decimal, separated by spaces.
struct schedule_t {
  std::vector<std::uint8_t> choices;
};

// Nothing, with `error` set to a one-line reason, when the text is not a
// schedule.
[[nodiscard]] std::optional<schedule_t> parse_schedule(std::string_view text, std::string& error);
[[nodiscard]] std::string format_schedule(const schedule_t& schedule, std::string_view comment);

}  // namespace railroad::sim
