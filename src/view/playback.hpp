// The clock the picture is drawn at, in seconds of the table, from the times
// at which lines arrive and the wall clock. Pure arithmetic on times the
// caller passes in (seconds on a monotonic clock), so it is tested without
// waiting.
//
// - live (no speed): every line is shown as it arrives; between lines the
//   clock runs on in real time from the latest stamp, never backwards.
// - paced (speed F > 0): a line is shown when the clock reaches its stamp; the
//   clock runs at F times real time from the first stamped line, but never
//   ahead of what a live reading of the arrivals would show, so a slow writer
//   is followed as it writes.
// - final (speed 0): every line is shown at once and the clock is the latest
//   stamp shown.
#pragma once

#include <optional>

namespace railroad::view {

// The longest the view sleeps in one poll, in ms: a line due later (days
// ahead at a tiny speed) is waited for a minute at a time, so the timeout
// always fits poll's int.
inline constexpr int longest_poll_ms = 60'000;

// poll's timeout for a wait of `seconds` (negative: none is due, wait for
// input): rounded up to whole ms, 0 for a time already past, at most
// longest_poll_ms; -1 (no timeout) for a negative wait. NaN counts as past.
[[nodiscard]] int poll_timeout_ms(double seconds) noexcept;

class playback_t {
 public:
  explicit playback_t(std::optional<double> speed) noexcept;

  [[nodiscard]] bool live() const noexcept { return !speed_; }
  [[nodiscard]] bool final_only() const noexcept { return speed_ && *speed_ == 0; }

  // A line arrived at `now`; `stamp` is nothing for a header line.
  void arrived(std::optional<int> stamp, double now) noexcept;
  // Whether a line that arrived with `stamp` is due at `now`.
  [[nodiscard]] bool due(std::optional<int> stamp, double now) const noexcept;
  // When a line with `stamp` falls due (now or earlier when it is due).
  [[nodiscard]] double due_at(std::optional<int> stamp, double now) const noexcept;
  // The line with `stamp` was shown at `now`.
  void shown(std::optional<int> stamp, double now) noexcept;
  // The clock of the picture at `now`, in seconds of the table.
  [[nodiscard]] double clock(double now) const noexcept;
  // The input is over and every line shown: the clock stands still from now.
  // `last_stamp`: the stamp of the last line, when it fell due after the end of
  // the input was known. Paced, the clock then stands at that stamp, where the
  // table ends, not wherever the pace had gone on to by the moment the view
  // saw it: the last picture is the same on every run.
  void stop(double now, std::optional<int> last_stamp = std::nullopt) noexcept;

 private:
  [[nodiscard]] double arrivals_clock(double now) const noexcept;
  [[nodiscard]] double paced_clock(double now) const noexcept;

  std::optional<double> speed_;
  // The latest stamp that arrived, and when: a live reading of the writer.
  bool arrived_any_ = false;
  double arrived_stamp_ = 0;
  double arrived_wall_ = 0;
  // Paced: the clock read `paced_stamp_` at `paced_wall_`.
  bool pacing_ = false;
  double paced_stamp_ = 0;
  double paced_wall_ = 0;
  // Live and final: the clock read `shown_stamp_` at `shown_wall_`.
  bool shown_any_ = false;
  double shown_stamp_ = 0;
  double shown_wall_ = 0;
  std::optional<double> stopped_;
};

}  // namespace railroad::view
