#include "sim/sim_platform.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "concurrency/mutex.hpp"
#include "concurrency/thread.hpp"

namespace railroad::sim {
namespace {

using concurrency::wake_t;

constexpr std::size_t none = sim_platform_t::max_threads;

// The slot of the calling OS thread, for checks only: the running thread is
// always the caller of the scheduler's operations.
thread_local std::size_t this_slot = none;

void futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

// A message on standard error, built in place: the process is about to end.
class message_t {
 public:
  message_t& operator<<(const char* s) noexcept {
    for (; *s != '\0' && size_ < sizeof text_; ++s) text_[size_++] = *s;
    return *this;
  }
  // Seconds since `origin`, with nine decimals.
  message_t& seconds(time_span_t span) noexcept {
    std::int64_t ns = span.nanoseconds();
    if (ns < 0) {
      *this << "-";
      ns = -ns;
    }
    number(static_cast<std::uint64_t>(ns / 1'000'000'000), 1);
    *this << ".";
    return number(static_cast<std::uint64_t>(ns % 1'000'000'000), 9);
  }
  void write() const noexcept {
    for (std::size_t done = 0; done < size_;) {
      const ssize_t n = ::write(STDERR_FILENO, text_ + done, size_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  message_t& number(std::uint64_t v, int min_digits) noexcept {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < min_digits);
    while (n > 0 && size_ < sizeof text_) text_[size_++] = digits[--n];
    return *this;
  }

  char text_[2048] = {};
  std::size_t size_ = 0;
};

}  // namespace

void sim_platform_t::baton_t::post() noexcept {
  word_.store(1, std::memory_order_release);
  futex(word_, FUTEX_WAKE_PRIVATE, 1);
}

void sim_platform_t::baton_t::wait() noexcept {
  while (word_.exchange(0, std::memory_order_acquire) == 0) futex(word_, FUTEX_WAIT_PRIVATE, 0);
}

sim_platform_t::sim_platform_t(const sim_options_t& options) noexcept
    : options_(options), generator_(options.seed), end_(origin + options.length) {}

void sim_platform_t::install() noexcept {
  if (slot_count_ != 0 || options_.length < time_span_t::from_nanoseconds(0)) std::abort();
  slot_t& main = slots_[slot_count_++];
  main.name = "main";
  main.state = state_t::running;
  running_ = 0;
  this_slot = 0;
  concurrency::use_platform(*this);
}

std::size_t sim_platform_t::self() const noexcept {
  // A thread of the system that is not running never gets here: it is
  // waiting for its baton.
  if (this_slot != running_) {
    (message_t() << "railroad-sim: a thread the scheduler does not run called it\n").write();
    std::abort();
  }
  return running_;
}

void sim_platform_t::check_no_lock_held(const char* where) const noexcept {
  if (concurrency::mutex_t::held_by_this_thread() == 0) return;
  (message_t() << "railroad-sim: " << slots_[running_].name << " blocks in " << where
               << " while it holds a monitor lock\n")
      .write();
  std::abort();
}

time_point_t sim_platform_t::now() noexcept { return now_; }

void sim_platform_t::sleep_until(time_point_t deadline) noexcept {
  const std::size_t me = self();
  check_no_lock_held("sleep until");
  if (deadline <= now_) return;
  slot_t& s = slots_[me];
  s.state = state_t::asleep;
  s.deadline = deadline;
  s.where = "sleep until";
  asleep_[asleep_count_++] = me;
  switch_from(me, true);
}

void sim_platform_t::park(wake_t& w) noexcept {
  const std::size_t me = self();
  check_no_lock_held(w.where);
  if (w.is_set()) return;
  slot_t& s = slots_[me];
  w.waiter = &s;
  w.word.store(wake_t::sleeping, std::memory_order_relaxed);
  s.state = state_t::parked;
  s.wake = &w;  // its `where` may change while it waits: a hand-over moves the call
  switch_from(me, true);
}

void sim_platform_t::unpark(wake_t& w) noexcept {
  (void)self();
  auto* const waiter = static_cast<slot_t*>(w.waiter);
  if (w.word.exchange(wake_t::set, std::memory_order_release) == wake_t::sleeping) {
    make_runnable(static_cast<std::size_t>(waiter - slots_));
  }
}

void sim_platform_t::thread_created(concurrency::thread_t& t) noexcept {
  (void)self();
  if (slot_count_ == max_threads) {
    (message_t() << "railroad-sim: more than 16 threads\n").write();
    std::abort();
  }
  const std::size_t i = slot_count_++;
  slot_t& s = slots_[i];
  s.name = t.name();
  s.thread.store(&t, std::memory_order_release);
  make_runnable(i);
}

void sim_platform_t::thread_entered(concurrency::thread_t& t) noexcept {
  // Runs beside the thread that holds the baton: only the slots' thread
  // pointers are shared, and they are atomic. The newest slot of `t` is its
  // own, should an object of a finished thread have had the same address.
  std::size_t i = max_threads;
  while (i > 0 && slots_[i - 1].thread.load(std::memory_order_acquire) != &t) --i;
  if (i == 0) std::abort();  // thread_created comes first
  this_slot = i - 1;
  ::pthread_setname_np(::pthread_self(), t.name());
  slots_[this_slot].baton.wait();
}

void sim_platform_t::thread_finished(concurrency::thread_t&) noexcept {
  const std::size_t me = self();
  slots_[me].state = state_t::finished;
  this_slot = none;
  // Nobody joins a thread of the system here (a join would block outside the
  // scheduler); its OS thread ends on its own.
  ::pthread_detach(::pthread_self());
  switch_from(me, false);
}

void sim_platform_t::wait_forever() noexcept {
  const std::size_t me = self();
  check_no_lock_held("wait for ever");
  slots_[me].state = state_t::forever;
  slots_[me].where = "wait for ever";
  switch_from(me, true);
  std::abort();  // nothing makes a thread runnable again from here
}

void sim_platform_t::make_runnable(std::size_t slot) noexcept {
  slots_[slot].state = state_t::runnable;
  runnable_[runnable_count_++] = slot;
}

void sim_platform_t::switch_from(std::size_t me, bool me_waits) noexcept {
  const std::size_t next = take_next();
  slots_[next].state = state_t::running;
  running_ = next;
  if (next == me) return;  // the only one due: no hand-over
  ++counts_.switches;
  slots_[next].baton.post();
  // From here on the scheduler belongs to `next`.
  if (me_waits) slots_[me].baton.wait();
}

std::size_t sim_platform_t::take_next() noexcept {
  if (runnable_count_ == 0) advance_clock();
  const std::size_t n = runnable_count_;
  const std::size_t k = n == 1 ? 0 : generator_.below(static_cast<std::uint32_t>(n));
  const std::size_t chosen = runnable_[k];
  for (std::size_t i = k + 1; i < n; ++i) runnable_[i - 1] = runnable_[i];
  runnable_count_ = n - 1;
  return chosen;
}

void sim_platform_t::advance_clock() noexcept {
  if (asleep_count_ == 0) {
    // Threads that wait for ever, or have finished, wait for nothing that
    // could still happen: the system is done. A parked thread is stuck.
    for (std::size_t i = 0; i < slot_count_; ++i) {
      if (slots_[i].state == state_t::parked) report_deadlock();
    }
    end_run();
  }
  time_point_t earliest = slots_[asleep_[0]].deadline;
  for (std::size_t i = 1; i < asleep_count_; ++i) {
    if (slots_[asleep_[i]].deadline < earliest) earliest = slots_[asleep_[i]].deadline;
  }
  if (earliest > end_) end_run();
  now_ = earliest;
  ++counts_.jumps;
  // Every sleeper due now wakes, in the order they fell asleep.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < asleep_count_; ++i) {
    const std::size_t s = asleep_[i];
    if (slots_[s].deadline <= now_) {
      make_runnable(s);
    } else {
      asleep_[kept++] = s;
    }
  }
  asleep_count_ = kept;
}

void sim_platform_t::end_run() const noexcept {
  if (options_.at_end != nullptr) options_.at_end();
  ::_exit(0);
}

void sim_platform_t::report_deadlock() const noexcept {
  message_t m;
  m << "railroad-sim: deadlock at ";
  m.seconds(now_ - origin) << " s: no thread can run and none is asleep\n";
  for (std::size_t i = 0; i < slot_count_; ++i) {
    const slot_t& s = slots_[i];
    if (s.state == state_t::parked) {
      m << "railroad-sim:   " << s.name << " blocked in " << s.wake->where << "\n";
    } else if (s.state == state_t::forever) {
      m << "railroad-sim:   " << s.name << " blocked in " << s.where << "\n";
    }
  }
  m.write();
  ::_exit(3);
}

}  // namespace railroad::sim
