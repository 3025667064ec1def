/*
 * Replays one recorded schedule and checks the program as it goes. replay_main reads the schedule,
 * hands an observer to a simulated platform and leaves the process with the run's status. During
 * the run the platform asks the observer for each choice and tells it of each step, while lines of
 * standard output pass through a sink that keeps a copy. The hooks are plain functions without
 * captures, so they share their state through variables at namespace scope, which must be set
 * before the platform runs.
 */
#include "sim/replay.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "concurrency/exit_status.hpp"
#include "concurrency/write_stderr.hpp"
#include "output/text_output.hpp"
#include "sim/schedule.hpp"
#include "sim/sim_platform.hpp"
#include "tool/messages.hpp"
#include "tool/quote.hpp"

namespace railroad::sim {
namespace {

namespace exit_status = concurrency::exit_status;

constexpr std::string_view program_name = "railroad-sim";

// Set by replay_main before the platform is built; step_done, at_end and the thread body all read
// it without a null check.
const replay_program_t* program = nullptr;

void to_stderr(std::string_view text) noexcept {
  concurrency::write_to_stderr(text.data(), text.size());
}

// Seconds with all nine decimals, so that times line up and none is rounded: 10100000000 ns gives
// "10.100000000".
std::string seconds_text(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(ns / 1'000'000'000),
                static_cast<long long>(ns % 1'000'000'000));
  return text;
}

const char* kind_name(step_kind_t k) noexcept {
  switch (k) {
    case step_kind_t::thread_start:
      return "start";
    case step_kind_t::resume:
      return "resume";
    case step_kind_t::entry_call:
      return "entry call";
    case step_kind_t::procedure_call:
      return "procedure call";
    case step_kind_t::line:
      return "line";
    case step_kind_t::shared_read:
      return "read";
    case step_kind_t::shared_write:
      return "write";
  }
  return "?";
}

const char* end_name(step_end_t e) noexcept {
  switch (e) {
    case step_end_t::step_point:
      return "step point";
    case step_end_t::park:
      return "park";
    case step_end_t::sleep:
      return "sleep";
    case step_end_t::forever:
      return "wait for ever";
    case step_end_t::finished:
      return "finished";
  }
  return "?";
}

// Each name gets a space in front, so the result can follow a word such as ", writes" directly; an
// empty set gives an empty string.
std::string objects(std::uint64_t set) {
  std::string text;
  for (std::size_t i = 0; i < object_count; ++i) {
    if ((set >> i & 1) != 0) text.append(" ").append(object_name(i));
  }
  return text;
}

// Bit i stands for slot i, so 0b101 lists the names of slots 0 and 2. Needs an installed platform,
// as the names come from it.
std::string threads(std::uint32_t set) {
  std::string text;
  const sim_platform_t* const p = sim_platform_t::installed();
  for (std::size_t i = 0; i < sim_platform_t::max_threads; ++i) {
    if ((set >> i & 1) != 0) text += std::string(" ") + p->thread_name(i);
  }
  return text;
}

// The table as written, kept to check it whole at the end; and how much of
// it was written, kept or not.
char table[1 << 22];
// Bytes of the table in use; the next line kept goes at this offset.
std::size_t table_size = 0;
// Goes false at the first line that does not fit and stays so: a shorter line after it may still
// be kept, which leaves a gap, so the copy must not be checked any more.
bool table_whole = true;
std::uint64_t written_lines = 0;
std::uint64_t written_bytes = 0;

// The sink for standard output. A line that no longer fits in the copy is still counted and
// written; only the check at the end is lost.
void keep_and_write(std::string_view line) noexcept {
  ++written_lines;
  written_bytes += line.size();
  if (table_size + line.size() <= sizeof table) {
    std::memcpy(table + table_size, line.data(), line.size());
    table_size += line.size();
  } else {
    table_whole = false;
  }
  output::write_to_stdout(line);
}

class replay_observer_t final : public schedule_observer_t {
 public:
  explicit replay_observer_t(schedule_t schedule) : schedule_(std::move(schedule)) {}

  // A point with one runnable slot uses up no choice, because a schedule records only points where
  // two or more could run. Once the choices run out, the lowest slot is taken, which is
  // runnable[0] as the list is ascending.
  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    if (n == 1) return runnable[0];
    if (next_ == schedule_.choices.size()) return runnable[0];
    // next_ moves on before the pick is tested, so the message below counts choices from 1.
    const std::uint8_t pick = schedule_.choices[next_++];
    for (std::size_t i = 0; i < n; ++i) {
      if (runnable[i] == pick) return pick;
    }
    // The clock's move is shown as the schedule file spells it, so that the message can be
    // compared with the file.
    const auto name = [](std::uint8_t c) {
      return c == clock_move ? std::string("c") : std::to_string(c);
    };
    std::string text = "railroad-sim: choice " + std::to_string(next_) + " of the schedule (" +
                       name(pick) + ") cannot run; runnable:";
    for (std::size_t i = 0; i < n; ++i) text.append(" ").append(name(runnable[i]));
    to_stderr(text + "\n");
    tool::die(program_name,
              "standard output holds what the schedule led to before that choice: " +
                  std::to_string(written_lines) + " lines, " + std::to_string(written_bytes) +
                  " bytes",
              exit_status::usage);
  }

  void step_done(const step_record_t& s) noexcept override {
    const sim_platform_t* const p = sim_platform_t::installed();
    std::string text = "step " + std::to_string(steps_++) + " at " + seconds_text(s.clock_ns) +
                       " s: " + p->thread_name(s.thread) + ", " + kind_name(s.kind);
    // 0xff marks a step that began with no object.
    if (s.object != 0xff) text.append(" ").append(object_name(s.object));
    if (s.touched.writes != 0) text += ", writes" + objects(s.touched.writes);
    if (s.touched.reads != 0) text += ", reads" + objects(s.touched.reads);
    if (s.woke != 0) text += ", woke" + threads(s.woke);
    text += ", ends at ";
    text += end_name(s.end);
    // The step's line goes out before the invariants are checked, so a violation is reported below
    // the step that caused it.
    to_stderr(text + "\n");
    if (s.locks_held != 0) return;  // mid-operation: nothing to check
    if (program->check_step == nullptr) return;
    if (const char* const broken = program->check_step()) {
      tool::die(program_name,
                "invariant violated after step " + std::to_string(steps_ - 1) + ": " + broken,
                exit_status::failure);
    }
  }

  void clock_jumped(std::int64_t clock_ns, std::uint32_t woken) noexcept override {
    to_stderr("clock jumps to " + seconds_text(clock_ns) + " s, waking" + threads(woken) + "\n");
  }

  // At the end of the run: how much of the schedule was used.
  void report_end() const noexcept {
    to_stderr("railroad-sim: end of the run after " + std::to_string(steps_) + " steps; " +
              std::to_string(next_) + " of " + std::to_string(schedule_.choices.size()) +
              " choices used\n");
  }

 private:
  schedule_t schedule_;
  std::size_t next_ = 0;
  std::uint64_t steps_ = 0;
};

replay_observer_t* observer = nullptr;

// Reports first, so that the count of choices used appears even when the table then fails its
// check. The check is skipped if the copy is not whole.
void at_end() noexcept {
  observer->report_end();
  if (!table_whole || program->check_end == nullptr) return;
  if (const char* const broken = program->check_end(std::string_view(table, table_size))) {
    tool::die(program_name, std::string("the table is not well formed: ") + broken,
              exit_status::failure);
  }
}

}  // namespace

int replay_main(const char* path, time_span_t length, const replay_program_t& the_program) {
  std::string error;
  auto schedule = read_schedule_file(path, error, the_program.threads);
  if (!schedule) {
    tool::say(program_name, tool::quoted(path) + ": " + error);
    return exit_status::usage;
  }
  program = &the_program;
  sim_options_t options;
  // Without a "late" line the platform's default stays in place, and the lateness hook is told
  // whichever value results.
  if (schedule->late) options.late = *schedule->late;
  options.fine_steps = schedule->fine_steps;
  if (the_program.lateness != nullptr) the_program.lateness(options.late);
  // Takes the choices out of the schedule, so late and fine_steps have to be read before this.
  // Static, like the platform below, since at_end reaches it through a pointer until the process
  // ends.
  static replay_observer_t the_observer(std::move(*schedule));
  observer = &the_observer;
  options.length = length;
  options.observer = &the_observer;
  options.at_end = at_end;
  static sim_platform_t platform(options);
  // Set before the run starts, so that the copy holds the table from its first line.
  output::use_line_sink(keep_and_write);
  auto system = [] { program->body(); };
  ::_exit(platform.run(system).status);
}

}  // namespace railroad::sim
