#include "explore/explorer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  std::uint8_t prefix[max_steps] = {};

  std::uint32_t n_events = 0;
  std::uint8_t end = end_unset;  // a run_end_t, as the child saw it
  std::uint8_t violated = 0;     // an invariant failed along the way
  std::uint8_t full = 0;         // out of room for steps
  std::int32_t status = 0;       // exit status, or 128 + signal, from the worker
  std::uint64_t table_hash = 0;
  char message[256] = {};
  char outcome[64] = {};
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
      if (follower_.diverged()) return finish(run_end_t::diverged);
      if (follower_.full()) slot_.full = 1;
      return finish(follower_.full() ? run_end_t::diverged : run_end_t::blocked);
    }
    return static_cast<std::uint8_t>(t);
  }

  void step_done(const sim::step_record_t& step) noexcept override {
    follower_.step_done(step.touched);
    slot_.n_events = static_cast<std::uint32_t>(follower_.size());
    if (slot_.violated == 0 && program_.check_step != nullptr && step.locks_held == 0) {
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
  // Ends the run here: what choose returns.
  std::uint8_t finish(run_end_t end) noexcept {
    slot_.n_events = static_cast<std::uint32_t>(follower_.size());
    slot_.end = static_cast<std::uint8_t>(end);
    return stop;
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
  static sim::sim_platform_t platform(sim::sim_options_t{.length = length,
                                                         .seed = 1,
                                                         .at_end = child_at_end,
                                                         .observer = &child,
                                                         .fine_steps = program.fine_steps});
  auto body = [&program] {
    if (program.body != nullptr) {
      program.body();
    } else {
      start_up();
    }
  };
  ::_exit(platform.run(body).status);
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
    const char* name = ::sigabbrev_np(s.status - 128);
    return "the run was killed by signal " + std::to_string(s.status - 128) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "the run ended with status " + std::to_string(s.status);
}

// ------------------------------------------------------------- the workers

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
  std::copy(job.prefix.begin(), job.prefix.end(), s.prefix);
  s.sleep_size = static_cast<std::uint32_t>(job.sleep.size());
  std::copy(job.sleep.begin(), job.sleep.end(), s.sleep);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processor_seconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// A progress line is best effort: a failed write drops it.
void write_err(const char* text, std::size_t n) noexcept {
  if (::write(STDERR_FILENO, text, n) < 0) return;
}

void progress_line(const explore_report_t& r, double elapsed, double done_fraction) {
  const double rate = elapsed > 0 ? static_cast<double>(r.classes) / elapsed : 0;
  std::array<char, 64> left{'?', '\0'};
  if (done_fraction > 0.001 && done_fraction < 1) {
    const double rest = elapsed * (1 - done_fraction) / done_fraction;
    std::snprintf(left.data(), left.size(), "%.0f s", rest);
  }
  std::array<char, 200> text{};
  const int n = std::snprintf(text.data(), text.size(), "\r%llu classes, %.0f/s, about %s left   ",
                              static_cast<unsigned long long>(r.classes), rate, left.data());
  if (n > 0) write_err(text.data(), static_cast<std::size_t>(n));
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

struct worker_t {
  pid_t pid = -1;
  int command = -1;  // coordinator -> worker: a slot number to run
  int done = -1;     // worker -> coordinator: the slot number run
  slot_t* slots = nullptr;
  std::array<std::uint64_t, 2> job = {0, 0};  // in flight in each slot; 0: free
};

// The coordinator: the tree, the workers, and what the runs found.
class coordinator_t {
 public:
  explicit coordinator_t(const explore_options_t& options)
      : options_(options),
        jobs_(options.jobs != 0 ? options.jobs : usable_cores()),
        bytes_(sizeof(slot_t) * 2 * jobs_) {
    report_.jobs = static_cast<unsigned>(jobs_);
    void* shared =
        ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("explore: no shared memory");
    slots_ = static_cast<slot_t*>(shared);
  }
  ~coordinator_t() {
    stop_workers();
    ::munmap(slots_, bytes_);
  }
  coordinator_t(const coordinator_t&) = delete;
  coordinator_t& operator=(const coordinator_t&) = delete;

  explore_report_t run() {
    const double started = now_seconds();
    start_workers();
    double last_progress = started;
    while (dispatch() > 0) {
      collect();
      if (options_.progress && now_seconds() - last_progress >= 0.5) {
        last_progress = now_seconds();
        progress_line(report_, last_progress - started, tree_.done_fraction());
      }
    }
    if (options_.progress) write_err("\r\033[K", 4);
    stop_workers();
    report_.complete = tree_.finished() && report_.error.empty();
    report_.runs = tree_.counts().runs;
    report_.blocked = tree_.counts().blocked;
    report_.tables = tables_.size();
    report_.tree = tree_.counts();
    for (const fault_key_t& f : faults_) report_.found.push_back(replay(f));
    report_.seconds = now_seconds() - started;
    report_.coordinator_seconds = processor_seconds();
    return report_;
  }

 private:
  // Everything the workers need is made before the first fork.
  void start_workers() {
    workers_.resize(jobs_);
    for (std::size_t w = 0; w < jobs_; ++w) {
      std::array<int, 2> command{};
      std::array<int, 2> done{};
      if (::pipe2(command.data(), O_CLOEXEC) != 0 || ::pipe2(done.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("explore: no pipe");
      }
      workers_[w].slots = slots_ + 2 * w;
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("explore: cannot fork a worker");
      if (pid == 0) {
        ::close(command[1]);
        ::close(done[0]);
        for (std::size_t o = 0; o < w; ++o) {
          ::close(workers_[o].command);
          ::close(workers_[o].done);
        }
        pin_to(static_cast<unsigned>(w));
        worker_main(command[0], done[1], workers_[w].slots, options_.program, options_.length);
      }
      ::close(command[0]);
      ::close(done[1]);
      workers_[w].pid = pid;
      workers_[w].command = command[1];
      workers_[w].done = done[0];
    }
  }

  void stop_workers() {
    for (worker_t& w : workers_) {
      if (w.command >= 0) ::close(w.command);  // each worker ends at end of file
      w.command = -1;
    }
    for (worker_t& w : workers_) {
      int status = 0;
      while (w.pid > 0 && ::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      w.pid = -1;
      if (w.done >= 0) ::close(w.done);
      w.done = -1;
    }
  }

  // Hands out work to every free slot; returns the runs in flight.
  std::uint64_t dispatch() {
    const bool bounded = options_.max_classes != 0;
    for (worker_t& w : workers_) {
      for (unsigned which = 0; which < 2 && report_.error.empty(); ++which) {
        if (w.job.at(which) != 0) continue;
        if (bounded && report_.classes + flying_ >= options_.max_classes) return flying_;
        if (!tree_.next_job(job_)) return flying_;
        write_job(w.slots[which], job_);
        w.job.at(which) = job_.id;
        ++flying_;
        const auto byte = static_cast<unsigned char>(which);
        while (::write(w.command, &byte, 1) < 0 && errno == EINTR) {
        }
      }
    }
    return flying_;
  }

  // Waits for runs to come back and takes them in.
  void collect() {
    fds_.resize(jobs_);
    for (std::size_t w = 0; w < jobs_; ++w) fds_[w] = {workers_[w].done, POLLIN, 0};
    if (::poll(fds_.data(), fds_.size(), 500) < 0 && errno != EINTR) {
      throw std::runtime_error("explore: poll failed");
    }
    for (std::size_t w = 0; w < jobs_; ++w) {
      if ((fds_[w].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      std::array<unsigned char, 2> which{};
      const ssize_t n = ::read(workers_[w].done, which.data(), which.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("explore: a worker went away");
      for (ssize_t i = 0; i < n; ++i)
        take_back(workers_[w], which.at(static_cast<std::size_t>(i)) & 1U);
    }
  }

  void take_back(worker_t& w, unsigned which) {
    slot_t& s = w.slots[which];
    w.job.at(which) = 0;
    --flying_;
    const run_end_t end = end_of(s);
    const std::size_t n = std::min<std::size_t>(s.n_events, max_steps);
    report_.max_steps = std::max<std::uint64_t>(report_.max_steps, n);
    if (end == run_end_t::diverged || n == 0) {
      fail(end == run_end_t::diverged
               ? (s.full != 0 ? "a run took more than " + std::to_string(max_steps) + " steps"
                              : std::string("a run could not follow the choices of its job: the "
                                            "program does not repeat its steps for the same "
                                            "choices"))
               : end_message(s, end) + " before its first step");
      return;
    }
    tree_.complete(s.job_id, s.events, n, end);
    if (end == run_end_t::blocked) return;
    ++report_.classes;
    if (end == run_end_t::complete || end == run_end_t::violation) tables_.insert(s.table_hash);
    if (s.outcome[0] != '\0') ++report_.outcomes[s.outcome];
    if (end == run_end_t::deadlock || end == run_end_t::violation) {
      ++(end == run_end_t::deadlock ? report_.deadlocks : report_.violations);
      keep_fault(fault_key_t{end, normal_form(s.events, n)});
    }
  }

  void fail(std::string why) {
    if (report_.error.empty()) report_.error = std::move(why);
  }

  // Keeps the lowest schedules of each kind.
  void keep_fault(fault_key_t key) {
    std::size_t same_kind = 0;
    auto highest = faults_.end();
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->end != key.end) continue;
      ++same_kind;
      highest = it;
    }
    if (same_kind < options_.max_reported) {
      faults_.insert(std::move(key));
    } else if (key < *highest) {
      faults_.erase(highest);
      faults_.insert(std::move(key));
    }
  }

  // Runs a fault again in the lowest schedule of its class, for its listing.
  found_t replay(const fault_key_t& f) {
    slot_t& s = slots_[0];
    job_t again;
    again.prefix = f.threads;
    write_job(s, again);
    std::array<int, 2> err{};
    if (::pipe2(err.data(), O_CLOEXEC) != 0) throw std::runtime_error("explore: no pipe");
    // A fault's message is short: it fits the pipe, read once the run ended.
    (void)::fcntl(err[1], F_SETFL, ::fcntl(err[1], F_GETFL) | O_NONBLOCK);
    run_job_in_child(s, options_.program, options_.length, err[1]);
    ::close(err[1]);
    found_t found;
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::read(err[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      found.err.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    const run_end_t end = end_of(s);
    found.end = f.end;
    found.message = end_message(s, end == f.end ? end : f.end);
    found.threads = f.threads;
    found.schedule = schedule_of(s.events, std::min<std::size_t>(s.n_events, max_steps));
    return found;
  }

  const explore_options_t& options_;
  const std::size_t jobs_;
  const std::size_t bytes_;
  slot_t* slots_ = nullptr;
  std::vector<worker_t> workers_;
  std::vector<pollfd> fds_;
  tree_t tree_;
  job_t job_;
  std::uint64_t flying_ = 0;
  explore_report_t report_;
  std::unordered_set<std::uint64_t> tables_;
  std::set<fault_key_t> faults_;
};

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
  coordinator_t coordinator(options);
  return coordinator.run();
}

}  // namespace railroad::explore
