#include "explore/explorer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "concurrency/platform.hpp"
#include "output/text_output.hpp"
#include "sim/sim_platform.hpp"
#include "startup.hpp"

namespace railroad::explore {
namespace {

// The longest run, in steps, and the longest table kept for the end checks.
constexpr std::size_t max_steps = 1U << 15;
constexpr std::size_t max_table = 1U << 18;

// Markers a child leaves for its worker about how the run ended.
constexpr std::uint8_t end_unset = 0xff;

// One run: the job the coordinator writes, the result the child writes.
// Lives in memory shared by the coordinator, a worker and its children.
struct slot_t {
  std::uint64_t job_id = 0;
  std::uint32_t prefix_size = 0;
  std::uint32_t sleep_size = 0;
  sleeper_t sleep[max_threads];
  std::uint8_t prefix[max_steps];

  std::uint32_t n_events = 0;
  std::uint8_t end = end_unset;  // a run_end_t, as the child saw it
  std::uint8_t violated = 0;     // an invariant failed along the way
  std::uint8_t full = 0;         // out of room for steps
  std::int32_t status = 0;       // exit status, or 128 + signal, from the worker
  std::uint64_t table_hash = 0;
  char message[256];
  char outcome[64];
  event_t events[max_steps];
};

// ------------------------------------------------------------- in the child

class child_t final : public sim::schedule_observer_t {
 public:
  child_t(slot_t& slot, const program_t& program) noexcept
      : slot_(slot),
        program_(program),
        follower_(slot.prefix, slot.prefix_size, slot.sleep, slot.sleep_size, slot.events,
                  max_steps) {}

  std::uint8_t choose(const std::uint8_t* runnable, std::size_t n) noexcept override {
    thread_set_t enabled = 0;
    for (std::size_t i = 0; i < n; ++i) enabled |= bit(runnable[i]);
    const int t = follower_.choose(enabled);
    if (t == follower_t::none) {
      if (follower_.diverged()) finish(run_end_t::diverged);
      if (follower_.full()) slot_.full = 1;
      finish(follower_.full() ? run_end_t::diverged : run_end_t::blocked);
    }
    return static_cast<std::uint8_t>(t);
  }

  void step_done(const sim::step_record_t& step) noexcept override {
    follower_.step_done(step.touched);
    slot_.n_events = static_cast<std::uint32_t>(follower_.size());
    if (slot_.violated == 0 && program_.check_step != nullptr) {
      if (const char* why = program_.check_step()) violated(why);
    }
  }

  void clock_jumped(std::int64_t, std::uint32_t) noexcept override { follower_.clock_jumped(); }

  // A whole line of the table.
  void line(std::string_view text) noexcept {
    for (const char c : text) {
      hash_ = (hash_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
      if (table_size_ < max_table) table_[table_size_++] = c;
    }
  }

  void at_end() noexcept {
    const std::string_view table(table_, table_size_);
    if (slot_.violated == 0 && program_.check_end != nullptr) {
      if (const char* why = program_.check_end(table)) violated(why);
    }
    if (program_.outcome != nullptr) program_.outcome(table, slot_.outcome, sizeof slot_.outcome);
    slot_.table_hash = hash_;
    slot_.n_events = static_cast<std::uint32_t>(follower_.size());
    slot_.end = static_cast<std::uint8_t>(run_end_t::complete);
  }

 private:
  [[noreturn]] void finish(run_end_t end) noexcept {
    slot_.n_events = static_cast<std::uint32_t>(follower_.size());
    slot_.end = static_cast<std::uint8_t>(end);
    ::_exit(0);
  }
  void violated(const char* why) noexcept {
    slot_.violated = 1;
    std::size_t i = 0;
    for (; why[i] != '\0' && i + 1 < sizeof slot_.message; ++i) slot_.message[i] = why[i];
    slot_.message[i] = '\0';
  }

  slot_t& slot_;
  const program_t& program_;
  follower_t follower_;
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
  std::size_t table_size_ = 0;
  // Outside the object, left to the loader as zero pages: a fresh child
  // touches only the pages its table fills.
  static char table_[max_table];
};
char child_t::table_[max_table];

child_t* the_child = nullptr;

void child_line(std::string_view line) noexcept { the_child->line(line); }
void child_at_end() noexcept { the_child->at_end(); }

// Runs one job in this (fresh) process; never returns.
[[noreturn]] void run_child(slot_t& slot, const program_t& program, time_span_t length,
                            int err_fd) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  ::dup2(err_fd >= 0 ? err_fd : null, STDERR_FILENO);
  static child_t child(slot, program);
  the_child = &child;
  output::use_line_sink(child_line);
  static sim::sim_platform_t platform(
      sim::sim_options_t{.length = length, .seed = 1, .at_end = child_at_end, .observer = &child});
  platform.install();
  if (program.body != nullptr) {
    program.body();
  } else {
    start_up();
  }
  concurrency::platform().wait_forever();
  __builtin_unreachable();  // a virtual call does not carry [[noreturn]]
}

void reset_result(slot_t& s) noexcept {
  s.n_events = 0;
  s.end = end_unset;
  s.violated = 0;
  s.full = 0;
  s.status = 0;
  s.table_hash = 0;
  s.message[0] = '\0';
  s.outcome[0] = '\0';
}

// Forks a child for the job in `s` and waits for it; `err_fd` takes its
// standard error (-1: dropped).
void run_job_in_child(slot_t& s, const program_t& program, time_span_t length, int err_fd) {
  reset_result(s);
  const pid_t pid = ::fork();
  if (pid < 0) {
    s.status = 126;
    return;
  }
  if (pid == 0) run_child(s, program, length, err_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      s.status = 126;
      return;
    }
  }
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// How a run ended, from what its child left and its status.
run_end_t end_of(const slot_t& s) noexcept {
  if (s.end == static_cast<std::uint8_t>(run_end_t::complete) && s.status == 0) {
    return s.violated != 0 ? run_end_t::violation : run_end_t::complete;
  }
  if (s.end == static_cast<std::uint8_t>(run_end_t::blocked) && s.status == 0) {
    return run_end_t::blocked;
  }
  if (s.end == static_cast<std::uint8_t>(run_end_t::diverged)) return run_end_t::diverged;
  if (s.end == end_unset && s.status == 3) return run_end_t::deadlock;
  return run_end_t::violation;  // the program ended the run itself, or crashed
}

std::string end_message(const slot_t& s, run_end_t end) {
  if (end == run_end_t::deadlock) return "deadlock: no thread can run and none is asleep";
  if (s.violated != 0) return s.message;
  if (s.status >= 128) {
    const char* name = ::strsignal(s.status - 128);
    return std::string("the run was killed by signal ") + std::to_string(s.status - 128) + " (" +
           (name != nullptr ? name : "?") + ")";
  }
  return "the run ended with status " + std::to_string(s.status);
}

// ------------------------------------------------------------- the workers

struct worker_t {
  pid_t pid = -1;
  int command = -1;  // coordinator -> worker: a slot number to run
  int done = -1;     // worker -> coordinator: the slot number run
  slot_t* slots = nullptr;
  std::uint64_t job[2] = {0, 0};  // in flight in each slot; 0: free
};

[[noreturn]] void worker_main(int command, int done, slot_t* slots, const program_t& program,
                              time_span_t length) {
  for (;;) {
    unsigned char which = 0;
    const ssize_t n = ::read(command, &which, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || which > 1) ::_exit(0);
    run_job_in_child(slots[which], program, length, -1);
    while (::write(done, &which, 1) < 0 && errno == EINTR) {
    }
  }
}

void pin_to(unsigned core_index) noexcept {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  if (count <= 0) return;
  int want = static_cast<int>(core_index % static_cast<unsigned>(count));
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (want-- == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)::sched_setaffinity(0, sizeof one, &one);
      return;
    }
  }
}

void write_job(slot_t& s, const job_t& job) {
  if (job.prefix.size() > max_steps) throw std::length_error("explore: a prefix too long");
  s.job_id = job.id;
  s.prefix_size = static_cast<std::uint32_t>(job.prefix.size());
  std::memcpy(s.prefix, job.prefix.data(), job.prefix.size());
  s.sleep_size = static_cast<std::uint32_t>(job.sleep.size());
  std::copy(job.sleep.begin(), job.sleep.end(), s.sleep);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The faults kept for the report: the lowest schedules of each kind.
struct fault_key_t {
  run_end_t end;
  std::vector<std::uint8_t> threads;
  bool operator<(const fault_key_t& o) const {
    if (end != o.end) return end == run_end_t::deadlock;  // deadlocks first
    return threads < o.threads;
  }
};

void progress_line(const explore_report_t& r, double elapsed, double done_fraction) {
  const double rate = elapsed > 0 ? static_cast<double>(r.classes) / elapsed : 0;
  char left[64] = "?";
  if (done_fraction > 0.001 && done_fraction < 1) {
    const double rest = elapsed * (1 - done_fraction) / done_fraction;
    std::snprintf(left, sizeof left, "%.0f s", rest);
  }
  char text[200];
  const int n =
      std::snprintf(text, sizeof text, "\r%llu classes, %.0f/s, %.1f%% done, about %s left   ",
                    static_cast<unsigned long long>(r.classes), rate, done_fraction * 100, left);
  if (n > 0) (void)!::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
}

}  // namespace

unsigned usable_cores() noexcept {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  const int n = CPU_COUNT(&allowed);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

sim::schedule_t schedule_of(const event_t* events, std::size_t n) {
  sim::schedule_t s;
  std::size_t keep = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::popcount(static_cast<unsigned>(events[k].enabled)) < 2) continue;
    s.choices.push_back(events[k].thread);
    const auto lowest = static_cast<std::uint8_t>(std::countr_zero(events[k].enabled));
    if (events[k].thread != lowest) keep = s.choices.size();
  }
  s.choices.resize(keep);
  return s;
}

explore_report_t explore(const explore_options_t& options) {
  explore_report_t report;
  const double started = now_seconds();
  const unsigned jobs = options.jobs != 0 ? options.jobs : usable_cores();
  report.jobs = jobs;
  const program_t program = options.program;

  // Everything the workers need is made before the first fork.
  const std::size_t bytes = sizeof(slot_t) * 2 * jobs;
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("explore: no shared memory");
  auto* const slots = static_cast<slot_t*>(shared);
  std::vector<worker_t> workers(jobs);
  for (unsigned w = 0; w < jobs; ++w) {
    int command[2];
    int done[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
      throw std::runtime_error("explore: no pipe");
    }
    workers[w].slots = slots + 2 * w;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("explore: cannot fork a worker");
    if (pid == 0) {
      ::close(command[1]);
      ::close(done[0]);
      for (unsigned o = 0; o < w; ++o) {
        ::close(workers[o].command);
        ::close(workers[o].done);
      }
      pin_to(w);
      worker_main(command[0], done[1], workers[w].slots, program, options.length);
    }
    ::close(command[0]);
    ::close(done[1]);
    workers[w].pid = pid;
    workers[w].command = command[1];
    workers[w].done = done[0];
  }

  tree_t tree;
  std::unordered_set<std::uint64_t> tables;
  std::set<fault_key_t> faults;
  job_t job;
  std::uint64_t flying = 0;
  std::vector<pollfd> fds(jobs);
  double last_progress = started;
  const bool bounded = options.max_classes != 0;

  const auto take_back = [&](worker_t& w, unsigned which) {
    slot_t& s = w.slots[which];
    w.job[which] = 0;
    --flying;
    const run_end_t end = end_of(s);
    const std::size_t n = std::min<std::size_t>(s.n_events, max_steps);
    report.max_steps = std::max<std::uint64_t>(report.max_steps, n);
    if (end == run_end_t::diverged) {
      if (report.error.empty()) {
        report.error = s.full != 0 ? "a run took more than " + std::to_string(max_steps) + " steps"
                                   : "a run could not follow the choices of its job: the program "
                                     "does not repeat its steps for the same choices";
      }
      return;
    }
    if (n == 0) {
      if (report.error.empty()) report.error = end_message(s, end) + " before its first step";
      return;
    }
    tree.complete(s.job_id, s.events, n, end);
    if (end == run_end_t::blocked) return;
    ++report.classes;
    if (end == run_end_t::complete || end == run_end_t::violation) tables.insert(s.table_hash);
    if (s.outcome[0] != '\0') ++report.outcomes[s.outcome];
    if (end == run_end_t::deadlock || end == run_end_t::violation) {
      ++(end == run_end_t::deadlock ? report.deadlocks : report.violations);
      fault_key_t key{end, normal_form(s.events, n)};
      std::size_t same_kind = 0;
      for (const fault_key_t& f : faults) same_kind += f.end == end ? 1 : 0;
      if (same_kind < options.max_reported) {
        faults.insert(std::move(key));
      } else {
        // Keep the lowest: drop the highest of this kind if the new one is lower.
        auto last = faults.end();
        for (auto it = faults.begin(); it != faults.end(); ++it) {
          if (it->end == end) last = it;
        }
        if (key < *last) {
          faults.erase(last);
          faults.insert(std::move(key));
        }
      }
    }
  };

  for (;;) {
    // Hand out work to every free slot.
    bool stop = !report.error.empty();
    for (unsigned w = 0; w < jobs && !stop; ++w) {
      for (unsigned which = 0; which < 2; ++which) {
        if (workers[w].job[which] != 0) continue;
        if (bounded && report.classes + flying >= options.max_classes) break;
        if (!tree.next_job(job)) break;
        write_job(workers[w].slots[which], job);
        workers[w].job[which] = job.id;
        ++flying;
        const auto byte = static_cast<unsigned char>(which);
        while (::write(workers[w].command, &byte, 1) < 0 && errno == EINTR) {
        }
      }
    }
    if (flying == 0) break;
    for (unsigned w = 0; w < jobs; ++w) fds[w] = {workers[w].done, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) {
      throw std::runtime_error("explore: poll failed");
    }
    for (unsigned w = 0; w < jobs; ++w) {
      if ((fds[w].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      unsigned char which[2];
      const ssize_t n = ::read(workers[w].done, which, sizeof which);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        throw std::runtime_error("explore: a worker went away");
      }
      for (ssize_t i = 0; i < n; ++i) take_back(workers[w], which[i] & 1U);
    }
    if (options.progress && now_seconds() - last_progress >= 0.5) {
      last_progress = now_seconds();
      progress_line(report, last_progress - started, tree.done_fraction());
    }
  }
  if (options.progress) (void)!::write(STDERR_FILENO, "\r\033[K", 4);

  for (worker_t& w : workers) ::close(w.command);  // each worker ends at end of file
  for (worker_t& w : workers) {
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(w.done);
  }

  report.complete = tree.finished() && report.error.empty();
  report.runs = tree.counts().runs;
  report.blocked = tree.counts().blocked;
  report.tables = tables.size();
  report.tree = tree.counts();

  // Each fault again in the lowest schedule of its class, with its listing.
  for (const fault_key_t& f : faults) {
    slot_t& s = slots[0];
    job_t replay;
    replay.prefix = f.threads;
    write_job(s, replay);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("explore: no pipe");
    // The child's standard error goes to a file-backed pipe read after it ends;
    // a fault's message is short.
    const int flags = ::fcntl(err[1], F_GETFL);
    (void)::fcntl(err[1], F_SETFL, flags | O_NONBLOCK);
    run_job_in_child(s, program, options.length, err[1]);
    ::close(err[1]);
    found_t found;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
      found.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    const run_end_t end = end_of(s);
    found.end = f.end;
    found.message = end_message(s, end == f.end ? end : f.end);
    found.threads = f.threads;
    found.schedule = schedule_of(s.events, std::min<std::size_t>(s.n_events, max_steps));
    report.found.push_back(std::move(found));
  }
  ::munmap(shared, bytes);
  report.seconds = now_seconds() - started;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    report.coordinator_seconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return report;
}

}  // namespace railroad::explore
