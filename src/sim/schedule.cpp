/*
 * Reads and writes the text form of a schedule and names the objects that steps touch. The reader
 * gathers bytes into lines, splits each line into words and turns the words into choices, whether
 * the bytes come from a string or from a file in chunks. The first failure is kept in error_, and
 * from then on the reader refuses everything. The writer puts its lines in the order the reader
 * demands.
 */
#include "sim/schedule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "sim/arguments.hpp"
#include "sim/sim_platform.hpp"
#include "tool/quote.hpp"

namespace railroad::sim {
namespace {

// Decimal seconds, as parse_seconds reads them, without trailing zeros.
std::string seconds_text(time_span_t span) {
  const std::int64_t ns = span.nanoseconds();
  std::string text = std::to_string(ns / 1'000'000'000);
  if (const std::int64_t fraction = ns % 1'000'000'000; fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Restores the leading zeros that to_string drops: for 10.05 s the fraction 50000000 becomes
    // "050000000", and without its trailing zeros the text is "10.05". The fraction is not 0 here,
    // so the trimming stops at a digit.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

}  // namespace

std::string object_name(std::size_t i) {
  if (i < max_monitors) {
    const sim_platform_t* const p = sim_platform_t::installed();
    const char* const name = p != nullptr ? p->monitor_name(i) : nullptr;
    // The bare name "monitor" counts as no name, so that such monitors are told apart by number.
    if (name != nullptr && std::string_view(name) != "monitor") return name;
    return "monitor " + std::to_string(i);
  }
  const sim_platform_t* const p = sim_platform_t::installed();
  // Shared variables are numbered after the monitors: object 27 is shared variable 3.
  const concurrency::shared_variable_t* const v =
      p != nullptr && i < object_count ? p->shared_variable(i - max_monitors) : nullptr;
  if (v == nullptr) return i == clock_object ? "the clock" : "object " + std::to_string(i);
  if (v->index() == concurrency::shared_variable_t::no_index) return v->name();
  return std::string(v->name()) + "[" + std::to_string(v->index()) + "]";
}

// Returns false so that a caller can fail and return in one statement. number_ was advanced as the
// line began, so lines count from 1.
bool schedule_reader_t::fail(std::string reason) {
  error_ = "line " + std::to_string(number_) + ": " + std::move(reason);
  return false;
}

bool schedule_reader_t::take_line(std::string_view line) {
  ++number_;
  // Accepts files whose lines end in CR LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Only a '#' in the first column makes a comment; after a space it is read as a word and
  // refused.
  if (!line.empty() && line.front() == '#') return true;
  if (line.starts_with("late")) return take_late(line);
  if (line.starts_with("fine")) return take_fine(line);
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::string_view word = line.substr(0, line.find_first_of(" \t"));
    line.remove_prefix(word.size());
    if (!take_choice(word)) return false;
  }
  return true;
}

bool schedule_reader_t::take_choice(std::string_view word) {
  const auto full = [this] {
    return fail("more than " + std::to_string(most_choices) + " choices");
  };
  // Tested before the digits, as the clock's move has no numeric spelling that depends on "late".
  if (word == "c") {
    if (!schedule_.late) return fail(R"("c" (the clock moves on) without a "late" line before it)");
    if (schedule_.choices.size() == most_choices) return full();
    schedule_.choices.push_back(clock_move);
    return true;
  }
  unsigned value = 0;
  // Three digits at most keep the value under 1000, so it cannot overflow; leading zeros pass
  // within that, so "007" is slot 7.
  bool ok = word.size() <= 3;
  for (std::size_t i = 0; ok && i < word.size(); ++i) {
    ok = word[i] >= '0' && word[i] <= '9';
    value = value * 10 + static_cast<unsigned>(word[i] - '0');
  }
  if (!ok || value >= slots_) {
    return fail(tool::quoted(word) + " is not a thread slot (0 .. " + std::to_string(slots_ - 1) +
                ")");
  }
  if (schedule_.choices.size() == most_choices) return full();
  schedule_.choices.push_back(static_cast<std::uint8_t>(value));
  return true;
}

// Wants a blank right after the word: in "late 0.5" the value starts at 5, while "late0.5" gives 4
// and a bare "late" gives npos, and both are refused.
bool schedule_reader_t::take_late(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t", 4);
  if (start == 4 || start == std::string_view::npos) {
    return fail(tool::quoted(line) + " is not \"late\" and a number of seconds");
  }
  std::string_view value = line.substr(start);
  value = value.substr(0, value.find_last_not_of(" \t") + 1);
  const auto late = parse_seconds(value);
  if (!late) return fail(tool::quoted(value) + " is not a number of seconds, 0 or more");
  if (schedule_.late || !schedule_.choices.empty()) {
    return fail("\"late\" comes once, before the choices");
  }
  schedule_.late = late;
  return true;
}

bool schedule_reader_t::take_fine(std::string_view line) {
  line = line.substr(0, line.find_last_not_of(" \t") + 1);
  if (line != "fine steps") return fail(tool::quoted(line) + " is not \"fine steps\"");
  if (schedule_.fine_steps || !schedule_.choices.empty()) {
    return fail("\"fine steps\" comes once, before the choices");
  }
  schedule_.fine_steps = true;
  return true;
}

// line_ carries an unfinished line from one call to the next, so pieces may be cut anywhere: "1"
// and then "2\n" read as the single choice 12.
bool schedule_reader_t::take(std::string_view bytes) {
  if (!error_.empty()) return false;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, feed);
    // line_ never holds more than longest_line bytes between calls, so a file without line feeds
    // cannot make it grow.
    if (line_.size() + piece.size() > longest_line) {
      // Its words first: the first bad one is the reason, if there is one.
      line_.append(piece.substr(0, longest_line + 1 - line_.size()));
      if (!take_line(line_)) return false;
      return fail("longer than " + std::to_string(longest_line) + " characters");
    }
    line_.append(piece);
    // No line feed yet: the rest of the line comes with the next call, or finish takes it as it
    // stands.
    if (feed == std::string_view::npos) return true;
    if (!take_line(line_)) return false;
    line_.clear();
    bytes.remove_prefix(feed + 1);
  }
  return true;
}

// Handles a last line without a line feed, and clears it so that a second call does not read it
// twice.
bool schedule_reader_t::finish() {
  if (!error_.empty()) return false;
  if (!line_.empty() && !take_line(line_)) return false;
  line_.clear();
  return true;
}

std::optional<schedule_t> parse_schedule(std::string_view text, std::string& error) {
  return parse_schedule(text, error, sim_platform_t::max_threads);
}

std::optional<schedule_t> parse_schedule(std::string_view text, std::string& error,
                                         std::size_t slots) {
  schedule_reader_t reader(slots);
  if (!reader.take(text) || !reader.finish()) {
    error = reader.error();
    return std::nullopt;
  }
  // schedule() returns a reference, so the move is needed to avoid copying the choices.
  return std::move(reader.schedule());
}

std::optional<schedule_t> read_schedule_file(const char* path, std::string& error,
                                             std::size_t slots) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = ::strerrordesc_np(errno);
    return std::nullopt;
  }
  struct stat st {};
  // Opening a directory for reading succeeds, so it is ruled out here, before the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = "is a directory";
    return std::nullopt;
  }
  schedule_reader_t reader(slots);
  std::array<char, 1 << 16> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The reason is taken before close, which may change errno.
      error = ::strerrordesc_np(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    // A refusal only ends the loop: finish then returns false as well, and the error is handed
    // over in one place below.
    if (!reader.take(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) break;
  }
  ::close(fd);
  if (!reader.finish()) {
    error = reader.error();
    return std::nullopt;
  }
  return std::move(reader.schedule());
}

// Every line of the comment gets its own "# ", so none can be read back as choices. The "late" and
// "fine steps" lines precede the choices because the reader refuses them later.
std::string format_schedule(const schedule_t& schedule, std::string_view comment) {
  std::string text;
  while (!comment.empty()) {
    const std::size_t end = comment.find('\n');
    text += "# ";
    text += comment.substr(0, end);
    text += '\n';
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
  }
  if (schedule.late) text += "late " + seconds_text(*schedule.late) + "\n";
  if (schedule.fine_steps) text += "fine steps\n";
  std::size_t on_line = 0;
  for (const std::uint8_t choice : schedule.choices) {
    if (on_line != 0) text += ' ';
    // The clock's move becomes "c" only with late set, since the reader takes "c" only after a
    // "late" line.
    text += schedule.late && choice == clock_move ? std::string("c") : std::to_string(choice);
    // With at most three digits and a separator each, 32 choices take no more than 128 characters,
    // well within longest_line.
    if (++on_line == 32) {
      text += '\n';
      on_line = 0;
    }
  }
  // Ends a last line that is only partly filled; a full one already has its line feed.
  if (on_line != 0) text += '\n';
  return text;
}

}  // namespace railroad::sim
