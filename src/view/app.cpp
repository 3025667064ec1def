#include "view/app.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "concurrency/exit_status.hpp"
#include "table/table.hpp"
#include "tool/messages.hpp"
#include "view/arguments.hpp"
#include "view/picture.hpp"
#include "view/playback.hpp"
#include "view/scene.hpp"
#include "view/terminal.hpp"

namespace railroad::view {
namespace {

namespace exit_status = concurrency::exit_status;

// Lines read ahead of the picture; past this the input waits, so memory stays
// bounded however fast the writer is.
constexpr std::size_t read_ahead = 4096;

double now_seconds() {
  using namespace std::chrono;
  // The steady clock never jumps when the system time is set; only differences between these
  // values matter here.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A line read but not shown yet: parsed, or the error its parse gave, which
// is reported when the line's turn comes, after everything before it.
struct queued_t {
  std::string text;
  std::optional<table::line_t> line;
  std::optional<table::table_error_t> error;
  // Empty for header lines and for lines that failed to parse: neither has a time, and the
  // playback is told so.
  [[nodiscard]] std::optional<int> stamp() const {
    if (line && line->kind != table::line_kind_t::header) return line->stamp;
    return std::nullopt;
  }
};

std::string speed_image(double speed) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "x%g", speed);
  return text.data();
}

enum class ending_t : unsigned char { left, signalled };

class view_t {
 public:
  view_t(const options_t& options, terminal_t& terminal)
      : options_(options), terminal_(terminal), playback_(options.speed) {}

  // Runs until the view is left; throws table_error_t for a bad line and
  // std::runtime_error for a failed read.
  ending_t run() {
    redraw(now_seconds());
    for (;;) {
      const double now = now_seconds();
      play_due(now);
      if (input_over_ && queue_.empty() && !ended_) {
        reader_.finish();
        playback_.stop(now, last_after_end_);
        ended_ = true;
        redraw(now);
        if (options_.exit_at_end) return ending_t::left;
      }
      if (now >= next_frame_) redraw(now);
      if (const auto ending = wait(now)) return *ending;
    }
  }

  [[nodiscard]] int signal() const noexcept { return signal_; }

 private:
  [[nodiscard]] bool animating() const noexcept {
    return !ended_ && !playback_.final_only() && scene_.called;
  }

  void play_due(double now) {
    bool played = false;
    while (!queue_.empty() && playback_.due(queue_.front().stamp(), now)) {
      const queued_t& next = queue_.front();
      if (next.error) throw *next.error;
      reader_.take(*next.line);
      scene_.update(reader_, next.text);
      playback_.shown(next.stamp(), now);
      if (next.stamp()) last_after_end_ = input_over_ ? next.stamp() : std::nullopt;
      queue_.pop_front();
      played = true;
    }
    if (played && !playback_.final_only()) redraw(now);
  }

  void redraw(double now) {
    canvas_t canvas(terminal_.rows(), terminal_.cols());
    frame_t frame;
    frame.clock = playback_.clock(now);
    if (!options_.speed) {
      frame.mode = "live";
    } else if (*options_.speed == 0) {
      frame.mode = "final state";
    } else {
      frame.mode = speed_image(*options_.speed);
    }
    if (!ended_) {
      frame.notice = "q quits";
    } else {
      frame.notice = options_.exit_at_end ? "end of input" : "end of input: press a key";
    }
    if (ended_ && !options_.speed && came_at_once()) {
      // Not live after all: a file, or a writer faster than the clock, shown
      // as it came, so the picture jumped to the end. Say how to watch it.
      const bool wide = canvas.cols() >= 80;
      frame.mode = wide ? "at once: try --speed 20" : "try --speed 20";
      if (!wide && !options_.exit_at_end) frame.notice = "end: press a key";
    }
    if (playback_.final_only() && !ended_) {
      scene_t reading;
      frame.notice = "reading the table: " + std::to_string(reader_.lines_read()) + " lines";
      draw(reading, frame, canvas);
    } else {
      draw(scene_, frame, canvas);
    }
    terminal_.show(canvas);
    next_frame_ = now + (options_.speed && *options_.speed > 1 ? 0.05 : 0.1);
  }

  // Waits for input, a key, a signal or the next frame; something when the
  // view is to end.
  std::optional<ending_t> wait(double now) {
    std::array<pollfd, 3> fds{};
    fds[0] = {signal_fd(), POLLIN, 0};
    fds[1] = {terminal_.key_fd(), POLLIN, 0};
    const bool reading = !input_over_ && queue_.size() < read_ahead;
    fds[2] = {reading ? STDIN_FILENO : -1, POLLIN, 0};
    double until = -1;
    if (animating() || (playback_.final_only() && !ended_)) until = next_frame_;
    if (!queue_.empty()) {
      const double due = playback_.due_at(queue_.front().stamp(), now);
      until = until < 0 ? due : std::min(until, due);
    }
    const int timeout = poll_timeout_ms(until < 0 ? -1 : std::max(0.0, until - now));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      throw std::runtime_error("poll: " + std::generic_category().message(errno));
    }
    for (const int s : caught_signals()) {
      if (s == SIGWINCH) {
        terminal_.resized();
        redraw(now_seconds());
      } else {
        signal_ = s;
        return ending_t::signalled;
      }
    }
    while (const auto k = terminal_.key()) {
      if (*k == 'q' || *k == 'Q' || (ended_ && *k != terminal_t::resize_key)) return ending_t::left;
      // ncurses has taken the new size itself (resizeterm also queues this).
      if (*k == terminal_t::resize_key) redraw(now_seconds());
    }
    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_input(now_seconds());
    return std::nullopt;
  }

  // Whether the table came much faster than its stamps run: its lines were
  // read at once rather than followed as they were written.
  [[nodiscard]] bool came_at_once() const noexcept {
    if (!first_arrival_) return false;
    const double table_seconds = last_arrival_->stamp - first_arrival_->stamp;
    const double wall_seconds = last_arrival_->wall - first_arrival_->wall;
    return table_seconds >= 2 && wall_seconds * 2 < table_seconds;
  }

  void read_input(double now) {
    std::array<char, 65536> buffer{};
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      throw std::runtime_error("reading standard input: " + std::generic_category().message(errno));
    }
    if (n == 0) {  // a line cut short by a stopped writer is dropped
      input_over_ = true;
      return;
    }
    splitter_.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    while (const auto text = splitter_.next()) {
      queued_t q;
      q.text = std::string(*text);
      try {
        q.line = table::parse_line(*text, ++lines_read_);
      } catch (const table::table_error_t& e) {
        q.error = e;
      }
      playback_.arrived(q.stamp(), now);
      if (const auto stamp = q.stamp()) {
        if (!first_arrival_) first_arrival_ = arrival_t{static_cast<double>(*stamp), now};
        last_arrival_ = arrival_t{static_cast<double>(*stamp), now};
      }
      queue_.push_back(std::move(q));
    }
  }

  const options_t& options_;
  terminal_t& terminal_;
  playback_t playback_;
  table::table_reader_t reader_;
  table::line_splitter_t splitter_;
  scene_t scene_;
  std::deque<queued_t> queue_;
  long lines_read_ = 0;
  struct arrival_t {
    double stamp;
    double wall;
  };
  std::optional<arrival_t> first_arrival_;  // the first and last stamped lines read
  std::optional<arrival_t> last_arrival_;
  bool input_over_ = false;
  // The stamp of the latest line shown, if the input was over by then.
  std::optional<int> last_after_end_;
  bool ended_ = false;
  double next_frame_ = 0;
  int signal_ = 0;
};

}  // namespace

int run(int argc, const char* const* argv) {
  const auto parsed = parse_command_line(argc, argv);
  if (const auto* error = std::get_if<usage_error_t>(&parsed)) {
    return tool::refuse("railroad-view", error->message, usage);
  }
  const auto& command = std::get<command_line_t>(parsed);
  if (command.command == command_t::help) return tool::print("railroad-view", help_text());
  if (command.command == command_t::version) {
    return tool::print("railroad-view", "railroad-view (railroad) " RAILROAD_VERSION "\n");
  }
  if (::isatty(STDOUT_FILENO) == 0) {
    tool::say("railroad-view",
              "standard output is not a terminal; to draw the table to a file, use "
              "railroad-graph");
    return exit_status::usage;
  }
  if (::isatty(STDIN_FILENO) != 0) {
    tool::say("railroad-view",
              "standard input is a terminal; pipe a table into it, as in railroad-sim 600 | "
              "railroad-view --speed 20");
    return exit_status::usage;
  }
  // The view is one thread, so nothing changes the environment meanwhile.
  const char* no_color = std::getenv("NO_COLOR");  // NOLINT(concurrency-mt-unsafe)
  const bool colour = no_color == nullptr || *no_color == '\0';
  std::string failure;
  int status = exit_status::success;
  int signal = 0;
  try {
    catch_signals();
    terminal_t terminal(colour);
    try {
      view_t view(command.options, terminal);
      if (view.run() == ending_t::signalled) signal = view.signal();
    } catch (const table::table_error_t& e) {
      failure = e.what();
      status = exit_status::failure;
    } catch (const std::exception& e) {
      failure = e.what();
      status = exit_status::failure;
    }
    terminal.restore();
  } catch (const terminal_error_t& e) {
    tool::say("railroad-view", e.what());
    return exit_status::usage;
  }
  if (signal != 0) die_of(signal);
  if (!failure.empty()) tool::say("railroad-view", failure);
  return status;
}

}  // namespace railroad::view
