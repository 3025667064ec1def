/*
 * Runs the program's threads as real OS threads but lets one of them proceed at a time, on a clock
 * that moves only when none can run. Each thread has a slot with a state and a baton; the running
 * thread owns the scheduler's data and passes both on in switch_from. Blocking calls record why
 * the thread stops, then switch_from reports the step, take_next picks a successor and begin_step
 * opens its record. The pick comes from the seeded generator or from the observer. When nobody is
 * runnable, advance_clock wakes the next sleepers, ends the run or reports a deadlock.
 */
#include "sim/sim_platform.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "concurrency/monitor.hpp"
#include "concurrency/mutex.hpp"
#include "concurrency/thread.hpp"
#include "concurrency/write_stderr.hpp"

namespace railroad::sim {
namespace {

using concurrency::wake_t;

// One past the last slot, so it never equals a real one.
constexpr std::size_t none = sim_platform_t::max_threads;
static_assert(sim_platform_t::max_threads <= 32, "a step's woke has a bit per slot");

sim_platform_t* installed_platform = nullptr;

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
  // Text beyond the buffer is dropped, so a long message is cut short instead of needing memory.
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
  void write() const noexcept { concurrency::write_to_stderr(text_, size_); }

 private:
  // Digits come out lowest first and are copied back in reverse. min_digits pads with zeros:
  // 50000000 with 9 becomes "050000000", which a decimal fraction needs.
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

// The stored 1 stays until it is taken, so a post made before the other thread waits is not lost.
// Release here and acquire in wait carry the scheduler's plain fields from one thread to the next.
void sim_platform_t::baton_t::post() noexcept {
  word_.store(1, std::memory_order_release);
  futex(word_, FUTEX_WAKE_PRIVATE, 1);
}

// The kernel sleeps only while the word is still 0, and the loop tests again after a spurious or
// interrupted return. The exchange takes the post, so one post lets one wait through.
void sim_platform_t::baton_t::wait() noexcept {
  while (word_.exchange(0, std::memory_order_acquire) == 0) futex(word_, FUTEX_WAIT_PRIVATE, 0);
}

sim_platform_t::sim_platform_t(const sim_options_t& options) noexcept
    : options_(options),
      observer_(options.observer),
      generator_(options.seed),
      end_(origin + options.length) {}

// Makes the calling thread slot 0 and opens its first step before the platform is put into use, so
// operations that follow find a running thread and a record. A second install or a negative length
// aborts.
void sim_platform_t::install() noexcept {
  if (slot_count_ != 0 || options_.length < time_span_t::from_nanoseconds(0)) std::abort();
  slot_t& main = slots_[slot_count_++];
  main.name = "main";
  main.state = state_t::running;
  running_ = 0;
  this_slot = 0;
  installed_platform = this;
  begin_step(0);
  concurrency::use_platform(*this);
}

sim_platform_t* sim_platform_t::installed() noexcept { return installed_platform; }

std::size_t sim_platform_t::self() const noexcept {
  // A thread of the system that is not running never gets here: it is
  // waiting for its baton.
  if (this_slot != running_) {
    (message_t() << "railroad-sim: a thread the scheduler does not run called it\n").write();
    std::abort();
  }
  return running_;
}

// Other threads could need that lock while this one is off the processor, and the scheduler would
// not know they were blocked on it.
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
  // A deadline already reached does not end the step: the caller runs on and no other thread gets
  // a turn.
  if (deadline <= now_) return;
  slot_t& s = slots_[me];
  s.state = state_t::asleep;
  s.deadline = deadline;
  s.where = "sleep until";
  asleep_[asleep_count_++] = me;
  s.next_kind = step_kind_t::resume;
  switch_from(me, step_end_t::sleep, true);
}

void sim_platform_t::park(wake_t& w) noexcept {
  const std::size_t me = self();
  check_no_lock_held(w.where);
  // An unpark that came first has left the wake set, so there is nothing to wait for and the step
  // goes on.
  if (w.is_set()) return;
  slot_t& s = slots_[me];
  // The waiter is the slot itself, from which unpark works out the slot number. Relaxed order is
  // enough, as only the running thread gets here and the baton orders the rest.
  w.waiter = &s;
  w.word.store(wake_t::sleeping, std::memory_order_relaxed);
  s.state = state_t::parked;
  s.wake = &w;  // its `where` may change while it waits: a hand-over moves the call
  s.next_kind = step_kind_t::resume;
  switch_from(me, step_end_t::park, true);
}

void sim_platform_t::unpark(wake_t& w) noexcept {
  (void)self();
  auto* const waiter = static_cast<slot_t*>(w.waiter);
  // Only a waiter that really sleeps is put on the runnable list. Otherwise the wake just stays
  // set and a later park returns at once, so no slot is listed twice. The caller keeps running;
  // the woken thread waits for its turn.
  if (w.word.exchange(wake_t::set, std::memory_order_release) == wake_t::sleeping) {
    const auto slot = static_cast<std::size_t>(waiter - slots_);
    make_runnable(slot);
    current_.woke |= std::uint32_t{1} << slot;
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
  s.next_kind = step_kind_t::thread_start;
  // Published with release for thread_entered, which looks for it from the new OS thread. The slot
  // may be chosen before that thread arrives, since its baton keeps the post.
  s.thread.store(&t, std::memory_order_release);
  make_runnable(i);
  current_.woke |= std::uint32_t{1} << i;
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
  slot_t& s = slots_[me];
  // The joiner is woken while this thread still counts as running, because unpark calls self,
  // which aborts once this_slot is cleared.
  if (s.joiner != nullptr) {
    wake_t* const joiner = s.joiner;
    s.joiner = nullptr;
    unpark(*joiner);
  }
  s.state = state_t::finished;
  this_slot = none;
  // The OS thread ends on its own; its thread_t joins or detaches it.
  switch_from(me, step_end_t::finished, false);
}

void sim_platform_t::wait_forever() noexcept {
  const std::size_t me = self();
  check_no_lock_held("wait for ever");
  slots_[me].state = state_t::forever;
  slots_[me].where = "wait for ever";
  switch_from(me, step_end_t::forever, true);
  std::abort();  // nothing makes a thread runnable again from here
}

void sim_platform_t::before_join(concurrency::thread_t& t) noexcept {
  (void)self();
  const std::size_t i = slot_of(t);
  // A thread that has finished, or that has no slot, will not wake a joiner, so parking here would
  // never end.
  if (i == none || slots_[i].state == state_t::finished) return;
  if (slots_[i].joiner != nullptr) {
    (message_t() << "railroad-sim: two threads join " << slots_[i].name << "\n").write();
    std::abort();
  }
  // Lives on the joiner's stack, which is sound because park returns only after thread_finished
  // has dropped its pointer and set the wake.
  wake_t joined;
  joined.where = "join";
  slots_[i].joiner = &joined;
  park(joined);
}

std::size_t sim_platform_t::slot_of(const concurrency::thread_t& t) const noexcept {
  // The newest slot of `t`, should a finished thread's object have had the
  // same address.
  for (std::size_t i = slot_count_; i > 1; --i) {
    if (slots_[i - 1].thread.load(std::memory_order_relaxed) == &t) return i - 1;
  }
  return none;
}

void sim_platform_t::step(step_kind_t kind, const concurrency::monitor_t* monitor) noexcept {
  const std::size_t me = self();
  // Inside a monitor the operation is part of the step that holds it.
  if (concurrency::mutex_t::held_by_this_thread() != 0) return;
  slot_t& s = slots_[me];
  s.next_kind = kind;
  s.next_object = monitor != nullptr && observer_ != nullptr ? bit_of(*monitor) : 0xff;
  // The caller goes back on the list first, so it competes with the others and may be picked to
  // run straight on.
  make_runnable(me);
  switch_from(me, step_end_t::step_point, true);
}

// monitor_count_ never goes down: bits are handed out in order until all are used, and only then
// is a bit freed by monitor_destroyed given out again. A name stays with its bit until then, so
// reports can still show a monitor that is gone.
void sim_platform_t::monitor_created(const concurrency::monitor_t& m) noexcept {
  if (monitor_count_ == max_monitors) {
    // Bits of monitors gone are given again, oldest first.
    for (std::size_t i = 0; i < max_monitors; ++i) {
      if (monitors_[i] == nullptr) {
        monitors_[i] = &m;
        monitor_names_[i] = m.name();
        return;
      }
    }
    (message_t() << "railroad-sim: more than 24 monitors at once\n").write();
    std::abort();
  }
  monitors_[monitor_count_] = &m;
  monitor_names_[monitor_count_] = m.name();
  ++monitor_count_;
}

void sim_platform_t::monitor_destroyed(const concurrency::monitor_t& m) noexcept {
  for (std::size_t i = monitor_count_; i > 0; --i) {
    if (monitors_[i - 1] == &m) {
      monitors_[i - 1] = nullptr;
      return;
    }
  }
}

// Registers a monitor not yet known on the first pass and finds it on the second. Searching from
// the newest bit down returns the latest entry.
std::uint8_t sim_platform_t::bit_of(const concurrency::monitor_t& m) noexcept {
  for (int pass = 0;; ++pass) {
    for (std::size_t i = monitor_count_; i > 0; --i) {
      if (monitors_[i - 1] == &m) return static_cast<std::uint8_t>(i - 1);
    }
    if (pass == 1) std::abort();  // monitor_created gives it a bit or aborts
    monitor_created(m);
  }
}

void sim_platform_t::monitor_used(const concurrency::monitor_t& m) noexcept {
  if (observer_ == nullptr) return;
  current_.touched.writes |= std::uint64_t{1} << bit_of(m);
}

void sim_platform_t::touched(concurrency::shared_t what, std::size_t index,
                             concurrency::access_t how) noexcept {
  if (observer_ == nullptr) return;
  std::size_t bit = standard_output_object;
  if (what == concurrency::shared_t::system_time) bit = system_time_object;
  if (what == concurrency::shared_t::en_route) {
    // Traveler ids start at 1: id 3 takes bit 26 + 3 - 1 = 28. An id outside the range would mark
    // a bit that belongs to no traveler, so it aborts.
    if (index < 1 || index > object_count - en_route_object) std::abort();
    bit = en_route_object + index - 1;
  }
  std::uint64_t& set =
      how == concurrency::access_t::read ? current_.touched.reads : current_.touched.writes;
  set |= std::uint64_t{1} << bit;
}

const char* sim_platform_t::monitor_name(std::size_t i) const noexcept {
  return i < monitor_count_ ? monitor_names_[i] : nullptr;
}

thread_state_t sim_platform_t::state_of(const concurrency::thread_t& t) const noexcept {
  const std::size_t i = slot_of(t);
  if (i == none) return thread_state_t::unknown;
  switch (slots_[i].state) {
    case state_t::runnable:
      return thread_state_t::runnable;
    case state_t::running:
      return thread_state_t::running;
    case state_t::asleep:
      return thread_state_t::asleep;
    case state_t::parked:
      return thread_state_t::parked;
    case state_t::forever:
      return thread_state_t::forever;
    case state_t::finished:
      return thread_state_t::finished;
    case state_t::free:
      break;
  }
  return thread_state_t::unknown;
}

const char* sim_platform_t::thread_name(std::size_t slot) const noexcept {
  return slot < slot_count_ ? slots_[slot].name : "";
}

void sim_platform_t::make_runnable(std::size_t slot) noexcept {
  slots_[slot].state = state_t::runnable;
  runnable_[runnable_count_++] = slot;
}

// The caller must already have set its own state and joined whichever list it belongs to. The step
// is reported before the choice, so its record holds all the wakes the step made, and the next
// record opens after it, so it shows the time after a clock jump. Once the baton is posted this
// thread must not touch the scheduler's data.
void sim_platform_t::switch_from(std::size_t me, step_end_t end, bool me_waits) noexcept {
  if (observer_ != nullptr) {
    current_.end = end;
    observer_->step_done(current_);
  }
  const std::size_t next = take_next();
  slots_[next].state = state_t::running;
  running_ = next;
  begin_step(next);
  if (next == me) return;  // the only one due: no hand-over
  ++counts_.switches;
  slots_[next].baton.post();
  // From here on the scheduler belongs to `next`.
  if (me_waits) slots_[me].baton.wait();
}

void sim_platform_t::begin_step(std::size_t slot) noexcept {
  slot_t& s = slots_[slot];
  current_.thread = static_cast<std::uint8_t>(slot);
  current_.kind = s.next_kind;
  current_.object = s.next_object;
  current_.end = step_end_t::step_point;
  current_.touched = footprint_t{};
  current_.woke = 0;
  current_.clock_ns = (now_ - origin).nanoseconds();
  // Back to the defaults, so a kind or object set for this step cannot show up in a later one.
  s.next_kind = step_kind_t::resume;
  s.next_object = 0xff;
}

std::size_t sim_platform_t::take_next() noexcept {
  if (runnable_count_ == 0) advance_clock();
  const std::size_t n = runnable_count_;
  std::size_t k = 0;
  if (observer_ != nullptr) {
    // The observer sees the runnable slots in ascending order.
    std::uint8_t sorted[max_threads];
    for (std::size_t i = 0; i < n; ++i) {
      // Insertion sort into a copy; runnable_ keeps the order in which threads became runnable.
      // With 5, 1, 3 the observer sees 1, 3, 5, and a pick of 3 is then found at k = 2.
      std::size_t j = i;
      for (; j > 0 && sorted[j - 1] > runnable_[i]; --j) sorted[j] = sorted[j - 1];
      sorted[j] = static_cast<std::uint8_t>(runnable_[i]);
    }
    const std::uint8_t pick = observer_->choose(sorted, n);
    while (k < n && runnable_[k] != pick) ++k;
    if (k == n) {
      (message_t() << "railroad-sim: the observer chose a thread that cannot run\n").write();
      std::abort();
    }
  } else if (n > 1) {
    // The generator is asked only when there is a real choice, so a lone thread uses up no random
    // number.
    k = generator_.below(static_cast<std::uint32_t>(n));
  }
  const std::size_t chosen = runnable_[k];
  // Closes the gap without reordering the rest, because the generator picks by position and the
  // same seed must meet the same order.
  for (std::size_t i = k + 1; i < n; ++i) runnable_[i - 1] = runnable_[i];
  runnable_count_ = n - 1;
  return chosen;
}

// Called only when no thread is runnable. On return at least one is, since the earliest sleeper is
// always due; the other ways out end the process.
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
  // A deadline exactly at the end still runs: with a length of 10 s, a sleeper due at 10 s wakes,
  // and one due a nanosecond later ends the run.
  if (earliest > end_) end_run();
  now_ = earliest;
  ++counts_.jumps;
  // Every sleeper due now wakes, in the order they fell asleep.
  std::size_t kept = 0;
  std::uint32_t woken = 0;
  // Sleepers not yet due move to the front in the same pass. With deadlines 3, 5, 3 and the clock
  // at 3, the first and third wake and the second stays as entry 0.
  for (std::size_t i = 0; i < asleep_count_; ++i) {
    const std::size_t s = asleep_[i];
    if (slots_[s].deadline <= now_) {
      make_runnable(s);
      woken |= std::uint32_t{1} << s;
    } else {
      asleep_[kept++] = s;
    }
  }
  asleep_count_ = kept;
  if (observer_ != nullptr) observer_->clock_jumped((now_ - origin).nanoseconds(), woken);
}

void sim_platform_t::end_run() const noexcept {
  // The run is over: what at_end does is no step of it.
  concurrency::detail::steps_observed.store(false, std::memory_order_relaxed);
  // The hook may end the process itself with another status; if it returns, the status is 0. The
  // other threads are not joined.
  if (options_.at_end != nullptr) options_.at_end();
  ::_exit(0);
}

// Lists the threads that wait for ever beside the parked ones. A parked thread's place is read
// from its wake, while the others keep theirs in the slot.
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
