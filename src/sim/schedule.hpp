// The interface between the simulated platform and a scheduler that explores
// orders of steps: what one step of a thread touched, how the next thread is
// chosen, and the file a chosen order is kept in so that it can be run again.
//
// A step is what one thread does from one scheduling point to the next: it
// begins just before an operation that another thread can see or change (a
// monitor call begun outside any monitor, a line written outside a monitor, a
// read of a shared variable outside a monitor) or as the thread runs again
// after it blocked, and it ends at the thread's next such point or where it
// blocks. A step runs whole: no other thread runs inside it.
//
// Threads are named by their slot in the simulated platform: 0 is the thread
// that runs the platform's body ("main"), then 1, 2, ... in the order the
// threads were created. The order of creation does not depend on the
// schedule, so slots name the same threads in every run of the same program.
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
// bits 0 .. max_monitors - 1 in the order they were constructed; shared
// variables (concurrency::shared_variable_t) the bits from max_monitors on,
// in the order they registered.
inline constexpr std::size_t max_monitors = 24;
inline constexpr std::size_t max_shared_variables = 40;
inline constexpr std::size_t object_count = max_monitors + max_shared_variables;

// Late threads (sim_options_t::late): where the clock may move on although
// threads can run, the observer is offered `clock_move` beside the runnable
// slots (after them: it is the highest), and a schedule names it as a choice.
// Threads then take slots 0 .. clock_move - 1 only. The platform records a
// step that reads the time, sleeps or makes a thread ready as reading
// `clock_object` (the last bit, which no shared variable then takes), and a
// move of the clock as writing it (sim_platform_t::move_footprint, with the
// clock grids whose cell it changes).
inline constexpr std::uint8_t clock_move = 15;
inline constexpr std::size_t clock_object = object_count - 1;

// What a step read and wrote. Using a monitor (taking its lock, also for a
// hand-over into it) counts as writing it; releasing its lock in a step that
// did not take it (with fine steps: the lock taken in an earlier step) as
// reading it, so that the release comes before the next taking and two
// releases commute; a line counts as writing standard output. Two steps of
// different threads are dependent when one writes an object that the other
// reads or writes.
struct footprint_t {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;

  [[nodiscard]] constexpr bool depends_on(const footprint_t& other) const noexcept {
    return ((writes & (other.reads | other.writes)) | (reads & other.writes)) != 0;
  }
};

// The operation a step began with: thread_start, resume, entry_call and
// procedure_call (object: the monitor), line (a line written outside any
// monitor), shared_read (object: the variable, read outside any monitor).
// The library's step points name them, so the enumeration itself lives beside
// the platform seam; the enumerators are the same.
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
  std::uint8_t object = 0xff;                    // for calls and shared accesses
  step_end_t end = step_end_t::step_point;       //
  footprint_t touched;                           // everything the step read and wrote
  // Bit per slot that this step made runnable: unpark, start, or (with fine
  // steps) the release of a lock that the slot's next step begins by taking.
  std::uint32_t woke = 0;
  std::int64_t clock_ns = 0;  // the simulated clock during the step, from the origin
  // Monitor locks held, by all threads together, as the step ends: unless 0
  // some thread lost its turn inside a monitor, mid-operation, and the
  // system's invariants need not hold; inspect it only where this is 0.
  std::uint8_t locks_held = 0;
  // With fine steps, the monitor whose lock the step begins by taking (a
  // call begun outside monitors, or a wait for a lock that resumes), as
  // its bit: its thread could not run while another held that lock (see
  // sim_platform.hpp). 0xff: none, and always without fine steps.
  std::uint8_t takes_lock = 0xff;
};

// Chooses the thread at every scheduling point and hears of every step and
// jump of the clock. The simulated platform's seeded generator is one (the
// default); an explorer or a replay sets another in sim_options_t::observer
// or run_options_t::observer. Every call comes on the host, between steps,
// with nothing allocated. Where a step ends with no monitor lock held by any
// thread (step_record_t::locks_held), the system's state may be inspected
// (invariants.hpp). The run ends as the platform decides (at
// the end of the run, after at_end; on a deadlock), or where choose returns stop.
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
  // The same, also given the runnable slots in the order they became
  // runnable (`by_readiness`), which a chooser that draws a position uses,
  // and at a fine step point the slot that stopped there (`go_on`; else
  // stop), which a chooser of coarse schedules lets go on; by default
  // choose(runnable, n).
  [[nodiscard]] virtual std::uint8_t choose_among(const std::uint8_t* runnable,
                                                  const std::uint8_t* by_readiness, std::size_t n,
                                                  std::uint8_t go_on) noexcept {
    (void)by_readiness;
    (void)go_on;
    return choose(runnable, n);
  }

  // A step has ended; called before the next choose.
  virtual void step_done(const step_record_t& step) noexcept = 0;

  // No thread could run, so the clock jumped to `clock_ns`; `woken` has a bit
  // for each slot that became runnable because its deadline came.
  virtual void clock_jumped(std::int64_t clock_ns, std::uint32_t woken) noexcept = 0;

 protected:
  ~schedule_observer_t() = default;
};

// The display name of object `i`: a monitor's name, "monitor 7" for one
// that has none, a shared variable's name (with its index: "name[3]"), for
// listings and reports. Names are known in the process that ran the program
// under the simulated platform; elsewhere a monitor is "monitor i" and a
// shared variable "object i".
[[nodiscard]] std::string object_name(std::size_t i);

// A schedule as a file keeps it: the slot chosen at each scheduling point at
// which two or more threads could run, in order. Where the list ends, the run
// goes on with the lowest runnable slot at every point.
//
// The file is text: lines starting with '#' are comments; every other line
// holds one or more slot numbers in decimal, separated by spaces. A schedule
// of a run with late threads begins with the line "late S" (S in decimal
// seconds, as sim_options_t::late) and may name the clock's move, clock_move,
// as the choice "c"; a file without that line is a run without late threads,
// as before. A schedule of a run with fine steps (sim_options_t::fine_steps)
// has the line "fine steps" before its choices; without it, whole monitor
// operations are steps.
struct schedule_t {
  std::vector<std::uint8_t> choices;
  std::optional<concurrency::time_span_t> late;
  bool fine_steps = false;
};

// Reads a schedule file as it comes, a piece at a time, in bounded memory: a
// line is at most longest_line bytes and a schedule at most most_choices
// choices. The first bad word (or a line too long, or a choice too many) ends
// the reading with a one-line reason naming the line, the word quoted and cut
// short (tool/quote.hpp); nothing after it is read.
class schedule_reader_t {
 public:
  static constexpr std::size_t longest_line = 4096;
  static constexpr std::size_t most_choices = std::size_t{1} << 22;

  // `slots`: the number of threads a choice may name (0 .. slots - 1).
  explicit schedule_reader_t(std::size_t slots) noexcept : slots_(slots) {}

  // The next bytes of the file; false once the file is found not to be a
  // schedule (error() says why), and from then on.
  [[nodiscard]] bool take(std::string_view bytes);
  // The end of the file: false if the file is not a schedule.
  [[nodiscard]] bool finish();

  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  // The choices read so far; after finish() the whole schedule.
  [[nodiscard]] schedule_t& schedule() noexcept { return schedule_; }

 private:
  bool take_line(std::string_view line);
  bool take_choice(std::string_view word);
  bool take_late(std::string_view line);
  bool take_fine(std::string_view line);
  bool fail(std::string reason);

  std::size_t slots_;
  std::string line_;  // the line being read, up to longest_line bytes
  std::size_t number_ = 0;
  schedule_t schedule_;
  std::string error_;
};

// Nothing, with `error` set to a one-line reason, when the text is not a
// schedule whose choices name threads 0 .. slots - 1 (by default every slot
// of the simulated platform).
[[nodiscard]] std::optional<schedule_t> parse_schedule(std::string_view text, std::string& error);
[[nodiscard]] std::optional<schedule_t> parse_schedule(std::string_view text, std::string& error,
                                                       std::size_t slots);

// The schedule in the file at `path`, read with schedule_reader_t: nothing,
// with `error` set to a one-line reason (without the path), when it cannot be
// read ("is a directory", the system's reason) or is not a schedule.
[[nodiscard]] std::optional<schedule_t> read_schedule_file(const char* path, std::string& error,
                                                           std::size_t slots);
[[nodiscard]] std::string format_schedule(const schedule_t& schedule, std::string_view comment);

}  // namespace railroad::sim
