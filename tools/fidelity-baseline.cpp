// fidelity-baseline: the least a program on the train's timetable can do, for
// tools/fidelity to hold the railroad against.
//
// It reads the monotonic clock once at start, then prints a line like a train
// status line at each due time of the train's timetable: start + 0.1 s, then
// +3, +7, +4, +2 and +16 s, round and round. Ten threads share the calls, one
// call in ten each (thread i makes calls i, i + 10, ...): as many threads as
// the railroad has (main, train, eight travelers), each asleep nearly all the
// time, and no thread's late wake-up can delay another's call. Each thread
// sleeps with clock_nanosleep(TIMER_ABSTIME) on CLOCK_MONOTONIC, reads the
// clock, and writes its whole line with one write(2). It never ends.
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;
constexpr std::array<std::int64_t, 5> leg_ms = {3000, 7000, 4000, 2000, 16000};
constexpr std::array<const char*, 5> names = {"VERONA ", "VICENZA", "PADOVA ", "MESTRE ",
                                              "VENEZIA"};
constexpr int threads = 10;

std::int64_t now_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until(std::int64_t due) noexcept {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(due / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(due % 1'000'000'000);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void write_whole(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::_exit(1);  // the reader has gone
    }
  }
}

// Makes calls first, first + threads, first + 2 * threads, ...
[[noreturn]] void caller(std::int64_t start, int first) noexcept {
  std::int64_t due = start + 100 * ns_per_ms;
  std::uint64_t call = 0;
  for (;; ++call) {
    if (call % threads == static_cast<std::uint64_t>(first)) {
      sleep_until(due);
      const std::int64_t elapsed = now_ns() - start;
      const long long seconds = (elapsed + 500'000'000) / 1'000'000'000;
      char line[64];
      const int n = std::snprintf(line, sizeof line, " %6lld %s   [ ]          |\n", seconds,
                                  names[call % names.size()]);
      write_whole(line, static_cast<std::size_t>(n));
    }
    due += leg_ms[call % leg_ms.size()] * ns_per_ms;
  }
}

}  // namespace

int main() {
  const std::int64_t start = now_ns();
  static constexpr char header1[] = "   TIME CALLING @ ABOARD       | TRAVELER FROM    TO\n";
  static constexpr char header2[] = "   ----------------------------+-------------------------\n";
  write_whole(header1, sizeof header1 - 1);
  write_whole(header2, sizeof header2 - 1);
  std::vector<std::thread> callers;
  callers.reserve(threads);
  for (int i = 0; i < threads; ++i) callers.emplace_back(caller, start, i);
  for (std::thread& t : callers) t.join();  // never returns
}
