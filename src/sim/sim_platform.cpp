// The fibers: Boost.Context's fcontext, the bare switch (a few nanoseconds:
// it saves and restores the callee-saved registers and the stack pointer,
// nothing else), with the sanitizers told of every switch by hand, since
// fcontext itself tells them nothing.
#include "sim/sim_platform.hpp"

#include <pthread.h>

#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>

#include <boost/context/detail/fcontext.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "concurrency/exit_status.hpp"
#include "concurrency/monitor.hpp"
#include "concurrency/mutex.hpp"
#include "concurrency/sanitizers.hpp"
#include "concurrency/thread.hpp"
#include "concurrency/write_stderr.hpp"

#if defined(RAILROAD_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(RAILROAD_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// ThreadSanitizer and the order of steps. A fiber's switch back to the host
// orders nothing (__tsan_switch_to_fiber_no_sync), and the host orders
// nothing of one fiber before another: memory is ordered only where the kit
// orders two steps, so a data race report is a shared access that no
// footprint records. The orders given:
// - a monitor's lock taken and left: ThreadSanitizer sees the std::mutex of
//   mutex_t itself;
// - a wake (unpark, then the woken thread's return from park), and so a
//   join and a start group; a thread started comes after its starter's start
//   (its fiber is made in start_thread, on the starter);
// - a registered shared variable's access: it comes after every earlier step
//   that wrote the variable, a write also after every earlier step that read
//   it (each step releases its variables as it ends: the footprint is the
//   step's);
// - a jump of the clock: every step before it comes before every step after
//   (the host takes in every step so far as the clock jumps, and each switch
//   from the host to a fiber orders the host's past before the fiber).
// The platform's own bookkeeping, which every fiber and the host read and
// write in turn, is nothing ThreadSanitizer may see: this file is not
// instrumented (the pragma below), and a wake's word is set unseen. What the
// host itself reads between jumps (an observer's inspection, at_end) is not
// ordered after the fibers' steps: those reports are suppressed, by the frame
// of run() (monitor.cpp). clang only: g++ has no such pragma, so under g++'s
// ThreadSanitizer every switch orders everything, as a baton would.
#if defined(RAILROAD_SIM_ORDERS_FOR_TSAN)
extern "C" {
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#pragma clang attribute push(__attribute__((no_sanitize("thread"))), apply_to = function)
#endif

namespace railroad::sim {
namespace {

#if defined(RAILROAD_SIM_ORDERS_FOR_TSAN)
constexpr unsigned to_host_switch = __tsan_switch_to_fiber_no_sync;
// The sync objects are addresses: what a release there has done, an acquire
// there comes after. ThreadSanitizer keeps them aside and writes nothing at
// the address itself, though its interface asks for a void*.
void order_before(const void* sync) noexcept {
  __tsan_release(const_cast<void*>(sync));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}
void order_after(const void* sync) noexcept {
  __tsan_acquire(const_cast<void*>(sync));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}
// Sets `w`, its word unseen: the platform orders a wake itself.
std::uint32_t set_wake(concurrency::wake_t& w) noexcept {
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  const std::uint32_t was = w.word.exchange(concurrency::wake_t::set, std::memory_order_release);
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  return was;
}
#else
[[maybe_unused]] constexpr unsigned to_host_switch = 0;
void order_before(const void*) noexcept {}
void order_after(const void*) noexcept {}
std::uint32_t set_wake(concurrency::wake_t& w) noexcept {
  return w.word.exchange(concurrency::wake_t::set, std::memory_order_release);
}
#endif
// A shared variable's two sync objects: one its writers release, one its readers.
const void* writes_of(const concurrency::shared_variable_t& v) noexcept { return &v; }
const void* reads_of(const concurrency::shared_variable_t& v) noexcept {
  return reinterpret_cast<const unsigned char*>(&v) + 1;
}

using concurrency::wake_t;
namespace fcontext = boost::context::detail;

constexpr std::size_t none = sim_platform_t::max_threads;
static_assert(sim_platform_t::max_threads <= 32, "a step's woke has a bit per slot");
static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(std::uintptr_t));

sim_platform_t* installed_platform = nullptr;

constexpr std::size_t fiber_span = sim_platform_t::guard_size + sim_platform_t::stack_size;

// The signal stack of the host thread, on which a fault in a guard is named.
alignas(64) unsigned char signal_stack[std::size_t{256} << 10];
struct sigaction previous_segv {};

void say(const char* s) noexcept { concurrency::write_to_stderr(s, std::strlen(s)); }

// SIGSEGV: a fault in a fiber's guard is that fiber's stack overflowing.
// Named, then left to the default action, so the process ends by SIGSEGV as
// any crash does; any other fault goes to whoever handled SIGSEGV before.
void on_segv(int signal, siginfo_t* info, void* context) noexcept {
  const sim_platform_t* const p = installed_platform;
  const char* const owner = p != nullptr ? p->guard_owner(info->si_addr) : nullptr;
  if (owner != nullptr) {
    say("railroad-sim: stack overflow in thread ");
    say(owner);
    static_assert(sim_platform_t::stack_size == std::size_t{1} << 20, "the message says 1024 KiB");
    say(" (its stack is 1024 KiB)\n");
  } else if ((previous_segv.sa_flags & SA_SIGINFO) != 0 && previous_segv.sa_sigaction != nullptr) {
    previous_segv.sa_sigaction(signal, info, context);
    return;
  } else if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
    previous_segv.sa_handler(signal);
    return;
  }
  // Returning runs the faulting instruction again, now to the default action.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGSEGV, &fallback, nullptr);
}

void catch_overflows() noexcept {
  stack_t alternate{};
  alternate.ss_sp = signal_stack;
  alternate.ss_size = sizeof signal_stack;
  // Once per process: a run after memory was put back finds the handler in
  // place and keeps the one it chained to.
  struct sigaction in_place {};
  if (::sigaction(SIGSEGV, nullptr, &in_place) == 0 && (in_place.sa_flags & SA_SIGINFO) != 0 &&
      in_place.sa_sigaction == on_segv) {
    return;
  }
  struct sigaction action {};
  action.sa_sigaction = on_segv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  if (::sigaltstack(&alternate, nullptr) != 0 ||
      ::sigaction(SIGSEGV, &action, &previous_segv) != 0) {
    say("railroad-sim: cannot catch stack overflows\n");
    std::abort();
  }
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

sim_platform_t::sim_platform_t(const sim_options_t& options) noexcept
    : options_(options),
      seeded_(options.seed),
      observer_(options.observer != nullptr ? options.observer : &seeded_),
      end_(origin + options.length),
      mapped_(max_threads * fiber_span),
      late_(options.late >= time_span_t::from_nanoseconds(0)) {
  // All stacks at once, so that nothing is mapped while the system runs:
  // each fiber_span is a guard, inaccessible, then the stack above it.
  void* const area = ::mmap(nullptr, mapped_, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (area == MAP_FAILED) {
    say("railroad-sim: cannot map the fibers' stacks\n");
    std::abort();
  }
  stacks_ = static_cast<unsigned char*>(area);
  for (std::size_t i = 0; i < max_threads; ++i) {
    if (::mprotect(stacks_ + i * fiber_span + guard_size, stack_size, PROT_READ | PROT_WRITE) !=
        0) {
      say("railroad-sim: cannot map the fibers' stacks\n");
      std::abort();
    }
  }
#if defined(RAILROAD_SIM_ORDERS_FOR_TSAN)
  // Made here, not in run(): no thread's creation may show the frame of
  // run(), by which what the host reads is told apart.
  slots_[0].tsan_fiber = __tsan_create_fiber(0);
#endif
}

sim_platform_t::~sim_platform_t() {
  if (!on_host_) std::abort();  // a fiber would lose its own stack
  if (installed_platform == this) installed_platform = nullptr;
#if defined(RAILROAD_TSAN)
  if (slots_[0].tsan_fiber != nullptr) __tsan_destroy_fiber(slots_[0].tsan_fiber);  // never run
#endif
  ::munmap(stacks_, mapped_);
}

sim_outcome_t sim_platform_t::run(body_t body, void* context) noexcept {
  if (slot_count_ != 0 || options_.length < time_span_t::from_nanoseconds(0)) std::abort();
  host_thread_ = static_cast<std::uintptr_t>(::pthread_self());
  installed_platform = this;
  catch_overflows();
#if defined(RAILROAD_TSAN)
  host_tsan_fiber_ = __tsan_get_current_fiber();
#endif
  body_ = body;
  body_context_ = context;
  slot_t& main = slots_[slot_count_++];
  main.name = "main";
  main.state = state_t::running;
  prepare_fiber(0);
  books_.running = 0;
  if (late_) ready_since_[0] = now_;
  begin_step(0);
  ended_ = false;
  concurrency::use_platform(*this);
  for (;;) {
    run_fiber(books_.running);
    if (ended_) break;
    if (!seeded_shortcuts()) {  // the seeded chooser reads no step record
      if (options_.fine_steps) note_locked_out();
      books_.current.end = books_.yielded;
      std::size_t held = 0;
      for (std::size_t i = 0; i < slot_count_; ++i) held += slots_[i].held_count;
      books_.current.locks_held = static_cast<std::uint8_t>(held);
      observer_->step_done(books_.current);
    }
    const std::size_t next = take_next();
    if (next == none) break;
    slots_[next].state = state_t::running;
    if (next != books_.running) ++books_.counts.switches;
    books_.running = next;
    begin_step(next);
  }
  concurrency::detail::steps_observed.store(false, std::memory_order_relaxed);
  order_all_before_host();  // the caller reads what the run wrote
  concurrency::detail::running_record = nullptr;
#if defined(RAILROAD_TSAN)
  for (std::size_t i = 0; i < slot_count_; ++i) {
    if (slots_[i].tsan_fiber != nullptr) __tsan_destroy_fiber(slots_[i].tsan_fiber);
    slots_[i].tsan_fiber = nullptr;
  }
#endif
  return outcome_;
}

void sim_platform_t::prepare_fiber(std::size_t slot) noexcept {
  slot_t& s = slots_[slot];
  unsigned char* const bottom = stacks_ + slot * fiber_span + guard_size;
#if defined(RAILROAD_ASAN)
  // Frames a run left behind, poisoned, are nothing to this one.
  ASAN_UNPOISON_MEMORY_REGION(bottom, stack_size);
#endif
  s.context = fcontext::make_fcontext(bottom + stack_size, stack_size,
                                      [](fcontext::transfer_t t) { fiber_main(t.fctx, t.data); });
  s.fake_stack = nullptr;
#if defined(RAILROAD_TSAN)
  if (s.tsan_fiber == nullptr) s.tsan_fiber = __tsan_create_fiber(0);
  __tsan_set_fiber_name(s.tsan_fiber, s.name);
#endif
}

void sim_platform_t::fiber_main(void* from, void* keep_at) noexcept {
  auto& p = *installed_platform;
  p.after_switch_in(from, keep_at, true);
  const std::size_t me = p.books_.running;
  if (me == 0) {
    p.body_(p.body_context_);
    p.wait_forever();
  }
  p.slots_[me].thread->execute();
  slot_t& s = p.slots_[me];
  if (s.joiner != nullptr) {
    wake_t* const joiner = s.joiner;
    s.joiner = nullptr;
    p.unpark(*joiner);
  }
  s.state = state_t::finished;
  p.switch_from(me, step_end_t::finished);
  std::abort();  // a finished fiber is never run again
}

void sim_platform_t::run_fiber(std::size_t slot) noexcept {
  slot_t& s = slots_[slot];
#if defined(RAILROAD_ASAN)
  __sanitizer_start_switch_fiber(&host_fake_stack_, stacks_ + slot * fiber_span + guard_size,
                                 stack_size);
#endif
#if defined(RAILROAD_TSAN)
  __tsan_switch_to_fiber(s.tsan_fiber, 0);  // the host's past: the steps before the latest jump
#endif
  on_host_ = false;
  from_host_ = true;
  concurrency::detail::running_record = &s.record;
  const fcontext::transfer_t back = fcontext::jump_fcontext(s.context, &host_);
  concurrency::detail::running_record = &host_record_;
  on_host_ = true;
  *static_cast<void**>(back.data) = back.fctx;  // the fiber that switched back
#if defined(RAILROAD_ASAN)
  __sanitizer_finish_switch_fiber(host_fake_stack_, nullptr, nullptr);
#endif
}

void sim_platform_t::to_host(bool for_good) noexcept {
#if defined(RAILROAD_ASAN)
  slot_t& s = slots_[books_.running];
  __sanitizer_start_switch_fiber(for_good ? nullptr : &s.fake_stack, host_stack_bottom_,
                                 host_stack_size_);
#else
  (void)for_good;
#endif
  order_step_end();
#if defined(RAILROAD_TSAN)
  __tsan_switch_to_fiber(host_tsan_fiber_, to_host_switch);
#endif
  const fcontext::transfer_t from = fcontext::jump_fcontext(host_, &slots_[books_.running].context);
  after_switch_in(from.fctx, from.data, false);
}

void sim_platform_t::to_fiber(std::size_t me, bool for_good) noexcept {
  slot_t& to = slots_[books_.running];
#if defined(RAILROAD_ASAN)
  __sanitizer_start_switch_fiber(for_good ? nullptr : &slots_[me].fake_stack,
                                 stacks_ + books_.running * fiber_span + guard_size, stack_size);
#else
  (void)for_good;
#endif
#if defined(RAILROAD_TSAN)
  // Only without orders_for_tsan (seeded_shortcuts): a switch orders all.
  __tsan_switch_to_fiber(to.tsan_fiber, 0);
#endif
  from_host_ = false;
  concurrency::detail::running_record = &to.record;
  const fcontext::transfer_t from = fcontext::jump_fcontext(to.context, &slots_[me].context);
  after_switch_in(from.fctx, from.data, false);
}

void sim_platform_t::after_switch_in(void* from, void* keep_at, bool first) noexcept {
  *static_cast<void**>(keep_at) = from;
#if defined(RAILROAD_ASAN)
  // The stack switched from is the host's only where the host switched.
  __sanitizer_finish_switch_fiber(first ? nullptr : slots_[books_.running].fake_stack,
                                  from_host_ ? &host_stack_bottom_ : nullptr,
                                  from_host_ ? &host_stack_size_ : nullptr);
#else
  (void)first;
#endif
}

sim_platform_t* sim_platform_t::installed() noexcept { return installed_platform; }

std::size_t sim_platform_t::self() const noexcept {
  // Only the running fiber runs at all; the host (an observer) must not call
  // the scheduler, nor may an OS thread the platform never started (checked
  // where threads start, off the path of every step).
  if (on_host_) {
    (message_t() << "railroad-sim: a thread the scheduler does not run called it\n").write();
    std::abort();
  }
  return books_.running;
}

concurrency::thread_record_t& sim_platform_t::current() noexcept {
  return on_host_ ? host_record_ : slots_[books_.running].record;
}

void sim_platform_t::end_process(int status) noexcept {
  const std::size_t me = self();
  ended_ = true;
  outcome_ = sim_outcome_t{.end = sim_end_t::process_ended, .status = status};
  slots_[me].where = "ended the process";
  to_host(true);
  std::abort();  // the run is over: nothing runs this fiber again
}

const char* sim_platform_t::guard_owner(const void* address) const noexcept {
  const auto* const a = static_cast<const unsigned char*>(address);
  if (a < stacks_ || a >= stacks_ + mapped_) return nullptr;
  const auto offset = static_cast<std::size_t>(a - stacks_);
  if (offset % fiber_span >= guard_size) return nullptr;
  const std::size_t slot = offset / fiber_span;
  return slot < slot_count_ ? slots_[slot].name : "?";
}

void sim_platform_t::check_no_lock_held(const char* where) const noexcept {
  if (concurrency::mutex_t::held_by_this_thread() == 0) return;
  (message_t() << "railroad-sim: " << slots_[books_.running].name << " blocks in " << where
               << " while it holds a monitor lock\n")
      .write();
  std::abort();
}

time_point_t sim_platform_t::now() noexcept {
  if (late_ && !on_host_) reads_clock();
  return now_;
}

time_point_t sim_platform_t::now_in(const concurrency::clock_grid_t& grid) noexcept {
  // One reading per cell: whatever the caller does with it, it cannot tell
  // two times of a cell apart, so a move within the cell commutes with it.
  if (late_ && !on_host_) {
    if (enrolled(grid)) {
      touched(grid.variable(), concurrency::access_t::read);
    } else {
      reads_clock();  // no move would name it
    }
  }
  return grid.middle(grid.cell(now_));
}

void sim_platform_t::sleep_until(time_point_t deadline) noexcept {
  const std::size_t me = self();
  check_no_lock_held("sleep until");
  if (late_) reads_clock();
  if (deadline <= now_) return;
  slot_t& s = slots_[me];
  s.state = state_t::asleep;
  s.deadline = deadline;
  s.where = "sleep until";
  asleep_[asleep_count_++] = me;
  s.next_kind = step_kind_t::resume;
  switch_from(me, step_end_t::sleep);
}

void sim_platform_t::park(wake_t& w) noexcept {
  check_no_lock_held(w.where);
  wait_on(w);
}

void sim_platform_t::wait_on(wake_t& w) noexcept {
  const std::size_t me = self();
  if (w.is_set()) return order_after(&w);
  slot_t& s = slots_[me];
  w.waiter = &s;
  w.word.store(wake_t::sleeping, std::memory_order_relaxed);
  s.state = state_t::parked;
  s.wake = &w;  // its `where` may change while it waits: a hand-over moves the call
  s.next_kind = step_kind_t::resume;
  switch_from(me, step_end_t::park);
  order_after(&w);  // what the waker did before it set `w`
}

void sim_platform_t::unpark(wake_t& w) noexcept {
  (void)self();
  order_before(&w);
  auto* const waiter = static_cast<slot_t*>(w.waiter);
  if (set_wake(w) == wake_t::sleeping) {
    const auto slot = static_cast<std::size_t>(waiter - slots_);
    make_runnable(slot);
    if (late_) {
      ready_since_[slot] = now_;
      reads_clock();
    }
    books_.current.woke |= std::uint32_t{1} << slot;
  }
}

void sim_platform_t::start_thread(concurrency::thread_t& t) noexcept {
  (void)self();
  if (::pthread_equal(::pthread_self(), static_cast<pthread_t>(host_thread_)) == 0) {
    (message_t() << "railroad-sim: a thread the scheduler does not run called it\n").write();
    std::abort();
  }
  if (slot_count_ == max_threads) {
    (message_t() << "railroad-sim: more than 16 threads\n").write();
    std::abort();
  }
  if (late_ && slot_count_ == clock_move) {
    (message_t() << "railroad-sim: more than 15 threads with late threads\n").write();
    std::abort();
  }
  const std::size_t i = slot_count_++;
  slot_t& s = slots_[i];
  s.name = t.name();
  s.next_kind = step_kind_t::thread_start;
  s.thread = &t;
  t.platform_handle() = i;  // its slot, found at once by slot_of
  prepare_fiber(i);
  make_runnable(i);
  if (late_) {
    ready_since_[i] = now_;
    reads_clock();
  }
  books_.current.woke |= std::uint32_t{1} << i;
}

void sim_platform_t::release_thread(concurrency::thread_t&) noexcept {}

void sim_platform_t::wait_forever() noexcept {
  const std::size_t me = self();
  check_no_lock_held("wait for ever");
  slots_[me].state = state_t::forever;
  slots_[me].where = "wait for ever";
  switch_from(me, step_end_t::forever);
  std::abort();  // nothing makes a thread runnable again from here
}

void sim_platform_t::join_thread(concurrency::thread_t& t) noexcept {
  (void)self();
  const std::size_t i = slot_of(t);
  if (i == none) return;
  if (slots_[i].state == state_t::finished) {
    order_after(&slots_[i]);  // its end, as if the join had waited for it
    return;
  }
  if (slots_[i].joiner != nullptr) {
    (message_t() << "railroad-sim: two threads join " << slots_[i].name << "\n").write();
    std::abort();
  }
  wake_t joined;
  joined.where = "join";
  slots_[i].joiner = &joined;
  park(joined);
}

std::size_t sim_platform_t::slot_of(const concurrency::thread_t& t) const noexcept {
  // The slot start_thread gave `t`, else the newest slot of `t`, should a
  // finished thread's object have had the same address.
  const std::uintptr_t given = t.platform_handle();
  if (given >= 1 && given < slot_count_ && slots_[given].thread == &t) return given;
  for (std::size_t i = slot_count_; i > 1; --i) {
    if (slots_[i - 1].thread == &t) return i - 1;
  }
  return none;
}

void sim_platform_t::step(step_kind_t kind, const concurrency::monitor_t* monitor) noexcept {
  // Inside a monitor only a line is a step point, and a fine one.
  const bool inside = concurrency::mutex_t::held_by_this_thread() != 0;
  if (inside && (kind != step_kind_t::line || !options_.fine_steps)) return;
  // The seeded chooser reads no step record, and so no monitor's bit; the
  // lock a call begins by taking matters only where a thread may lose its
  // turn while it holds one.
  const bool named = monitor != nullptr && !seeded_shortcuts();
  const void* const lock =
      monitor != nullptr && options_.fine_steps ? monitor->lock_identity() : nullptr;
  stop_at(kind, named ? bit_of(*monitor) : 0xff, inside, lock);
}

void sim_platform_t::stop_at(step_kind_t kind, std::uint8_t object, bool fine,
                             const void* lock) noexcept {
  const std::size_t me = self();
  slot_t& s = slots_[me];
  s.next_kind = kind;
  s.next_object = object;
  if (seeded_shortcuts() && seeded_goes_on(fine)) return;
  fine_ = fine;
  s.next_lock = lock;
  s.next_lock_object = object;
  make_runnable(me);  // if locked out, as the step ends (note_locked_out)
  switch_from(me, step_end_t::step_point);
}

bool sim_platform_t::seeded_goes_on(bool fine) noexcept {
  // The seeded chooser reads no step record, so its choice can be made here,
  // on the fiber, as the host would make it: the running thread would be the
  // last of the runnable slots by readiness. Where it is kept the step ends without
  // the two switches to the host and back (and without a step record,
  // which that chooser does not read).
  const std::size_t n = runnable_count_ + 1;
  const std::size_t k = fine || n == 1 ? n - 1 : seeded_.draw(n);
  if (k == n - 1) return true;
  drawn_ = runnable_[k];
  return false;
}

std::size_t sim_platform_t::holder_of(const void* lock) const noexcept {
  for (std::size_t i = 0; i < slot_count_; ++i) {
    for (std::size_t k = 0; k < slots_[i].held_count; ++k) {
      if (slots_[i].held[k] == lock) return i;
    }
  }
  return none;
}

void sim_platform_t::lock_wanted(const void* lock) noexcept {
  // Without fine steps no thread loses its turn while it holds a lock.
  if (!options_.fine_steps) return;
  if (on_host_) {
    // An observer inspecting the system: only where no thread holds a lock.
    if (holder_of(lock) == none) return;
    (message_t() << "railroad-sim: an observer takes a lock that " << slots_[holder_of(lock)].name
                 << " holds\n")
        .write();
    std::abort();
  }
  const std::size_t me = self();
  for (;;) {
    const std::size_t holder = holder_of(lock);
    if (holder == none) break;
    if (holder == me) {
      (message_t() << "railroad-sim: " << slots_[me].name << " takes a lock it holds\n").write();
      std::abort();
    }
    // Wanted in the middle of a step (a step that begins by taking it runs
    // only while it is free) and held by a thread that lost its turn inside
    // the monitor: wait for its release. The next step begins by taking it,
    // and so runs only while it is free; but try again all the same.
    wake_t released;
    released.where = "a monitor's lock";
    slot_t& s = slots_[me];
    s.wants = lock;
    s.lock_wake = &released;
    s.next_lock = lock;
    s.next_lock_object = object_of_lock(lock);
    wait_on(released);
  }
  slot_t& s = slots_[me];
  if (s.held_count == max_locks_held) {
    (message_t() << "railroad-sim: " << s.name << " holds too many locks\n").write();
    std::abort();
  }
  s.held[s.held_count++] = lock;
}

void sim_platform_t::lock_released(const void* lock) noexcept {
  if (!options_.fine_steps || on_host_) return;
  const std::size_t me = self();
  slot_t& s = slots_[me];
  for (std::size_t k = s.held_count; k > 0; --k) {
    if (s.held[k - 1] == lock) {
      for (std::size_t j = k; j < s.held_count; ++j) s.held[j - 1] = s.held[j];
      --s.held_count;
      break;
    }
  }
  for (std::size_t i = 0; i < slot_count_; ++i) {
    slot_t& waiter = slots_[i];
    if (waiter.wants == lock && waiter.state == state_t::parked) {
      waiter.wants = nullptr;
      unpark(*waiter.lock_wake);
    }
  }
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

std::uint8_t sim_platform_t::bit_of(const concurrency::monitor_t& m) noexcept {
  const std::uint8_t tag = m.platform_tag();
  if (tag < monitor_count_ && monitors_[tag] == &m) return tag;
  for (int pass = 0;; ++pass) {
    for (std::size_t i = monitor_count_; i > 0; --i) {
      if (monitors_[i - 1] == &m) {
        m.platform_tag() = static_cast<std::uint8_t>(i - 1);
        return static_cast<std::uint8_t>(i - 1);
      }
    }
    if (pass == 1) std::abort();  // monitor_created gives it a bit or aborts
    monitor_created(m);
  }
}

void sim_platform_t::monitor_used(const concurrency::monitor_t& m) noexcept {
  books_.current.touched.writes |= std::uint64_t{1} << bit_of(m);
}

void sim_platform_t::monitor_released(const concurrency::monitor_t& m) noexcept {
  const std::uint64_t b = std::uint64_t{1} << bit_of(m);
  if ((books_.current.touched.writes & b) == 0) books_.current.touched.reads |= b;
}

void sim_platform_t::shared_enrolled(const concurrency::shared_variable_t& v) noexcept {
  (void)bit_of(v);
}

bool sim_platform_t::enrolled(const concurrency::clock_grid_t& g) const noexcept {
  return std::find(grids_, grids_ + grid_count_, &g) != grids_ + grid_count_;
}

void sim_platform_t::grid_enrolled(const concurrency::clock_grid_t& g) noexcept {
  if (enrolled(g)) return;
  if (grid_count_ == max_grids) {
    static_assert(max_grids == 4, "the message names the limit");
    (message_t() << "railroad-sim: more than 4 clock grids\n").write();
    std::abort();
  }
  (void)bit_of(g.variable());
  grids_[grid_count_++] = &g;
}

std::uint8_t sim_platform_t::bit_of(const concurrency::shared_variable_t& v) noexcept {
  const std::uint8_t tag = v.platform_tag();
  if (tag < shared_count_ && shared_[tag] == &v)
    return static_cast<std::uint8_t>(max_monitors + tag);
  for (std::size_t i = 0; i < shared_count_; ++i) {
    if (shared_[i] == &v) return static_cast<std::uint8_t>(max_monitors + i);
  }
  v.platform_tag() = static_cast<std::uint8_t>(shared_count_);
  if (late_ && max_monitors + shared_count_ == clock_object) {
    (message_t() << "railroad-sim: more than 39 shared variables with late threads\n").write();
    std::abort();
  }
  if (shared_count_ == max_shared_variables) {
    (message_t() << "railroad-sim: more than 40 shared variables\n").write();
    std::abort();
  }
  shared_[shared_count_] = &v;
  return static_cast<std::uint8_t>(max_monitors + shared_count_++);
}

void sim_platform_t::shared_step(const concurrency::shared_variable_t& v, concurrency::access_t how,
                                 bool coarse) noexcept {
  const bool fine = !coarse || concurrency::mutex_t::held_by_this_thread() != 0;
  if (fine && !options_.fine_steps) return;
  stop_at(how == concurrency::access_t::read ? step_kind_t::shared_read : step_kind_t::shared_write,
          bit_of(v), fine, nullptr);
}

void sim_platform_t::touched(const concurrency::shared_variable_t& v,
                             concurrency::access_t how) noexcept {
  order_access(v, how);
  std::uint64_t& set = how == concurrency::access_t::read ? books_.current.touched.reads
                                                          : books_.current.touched.writes;
  set |= std::uint64_t{1} << bit_of(v);
}

const concurrency::shared_variable_t* sim_platform_t::shared_variable(
    std::size_t i) const noexcept {
  return i < shared_count_ ? shared_[i] : nullptr;
}

const char* sim_platform_t::monitor_name(std::size_t i) const noexcept {
  return i < monitor_count_ ? monitor_names_[i] : nullptr;
}

thread_state_t sim_platform_t::state_of(const concurrency::thread_t& t) const noexcept {
  const std::size_t i = slot_of(t);
  if (i == none) return thread_state_t::unknown;
  switch (slots_[i].state) {
    case state_t::runnable:  // locked out too: at its step point, only the lock keeps it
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

void sim_platform_t::note_locked_out() noexcept {
  locked_out_count_ = 0;
  for (std::size_t k = 0; k < runnable_count_; ++k) {
    const std::size_t r = runnable_[k];
    slot_t& s = slots_[r];
    const bool out = s.next_lock != nullptr && holder_of(s.next_lock) != none;
    const std::uint32_t b = std::uint32_t{1} << r;
    if (out) {
      ++locked_out_count_;
      books_.current.woke &= ~b;
      if (late_) ready_since_[r] = time_point_t{};
    } else if (s.locked_out) {
      books_.current.woke |= b;  // by the release of its lock
      if (late_) {
        ready_since_[r] = now_;
        reads_clock();
      }
    }
    s.locked_out = out;
  }
}

std::size_t sim_platform_t::list_runnable(std::uint8_t* sorted,
                                          std::uint8_t* by_readiness) const noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < runnable_count_; ++i) {
    const std::size_t r = runnable_[i];
    if (slots_[r].locked_out) continue;
    by_readiness[n] = static_cast<std::uint8_t>(r);
    std::size_t j = n;
    for (; j > 0 && sorted[j - 1] > r; --j) sorted[j] = sorted[j - 1];
    sorted[j] = static_cast<std::uint8_t>(r);
    ++n;
  }
  return n;
}

std::uint8_t sim_platform_t::object_of_lock(const void* lock) const noexcept {
  for (std::size_t i = 0; i < monitor_count_; ++i) {
    if (monitors_[i] != nullptr && monitors_[i]->lock_identity() == lock) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return 0xff;
}

void sim_platform_t::switch_from(std::size_t me, step_end_t end) noexcept {
  if (late_ && end != step_end_t::step_point) ready_since_[me] = time_point_t{};
  books_.yielded = end;
  const bool for_good = end == step_end_t::finished;
  if (seeded_shortcuts()) {
    const std::size_t next = seeded_next();
    if (next == me) return;  // its own sleep was the earliest: no other can run first
    if (next != none) return to_fiber(me, for_good);
  }
  to_host(for_good);
}

std::size_t sim_platform_t::seeded_next() noexcept {
  // What the host would do after this step (run, take_next), done here,
  // except where the run ends: that, and at_end, are the host's.
  if (runnable_count_ == 0) {
    if (asleep_count_ == 0) return none;
    const time_point_t earliest = earliest_deadline();
    if (earliest > end_) return none;
    jump_to(earliest);
  }
  // observers_pick and begin_step, less what only a step record needs.
  const std::size_t n = runnable_count_;
  const std::size_t pick = drawn_ != none ? drawn_ : runnable_[n > 1 ? seeded_.draw(n) : 0];
  drawn_ = none;
  const std::size_t next = take_runnable(static_cast<std::uint8_t>(pick));
  slot_t& s = slots_[next];
  s.state = state_t::running;
  s.next_kind = step_kind_t::resume;
  s.next_object = 0xff;
  s.next_lock = nullptr;
  if (next != books_.running) ++books_.counts.switches;
  books_.running = next;
  return next;
}

void sim_platform_t::begin_step(std::size_t slot) noexcept {
  slot_t& s = slots_[slot];
  books_.current.thread = static_cast<std::uint8_t>(slot);
  books_.current.kind = s.next_kind;
  books_.current.object = s.next_object;
  books_.current.end = step_end_t::step_point;
  books_.current.touched = footprint_t{};
  books_.current.woke = 0;
  books_.current.clock_ns = (now_ - origin).nanoseconds();
  books_.current.takes_lock = s.next_lock != nullptr ? s.next_lock_object : 0xff;
  s.next_kind = step_kind_t::resume;
  s.next_object = 0xff;
  s.next_lock = nullptr;
}

std::uint8_t sim_platform_t::observers_pick(std::size_t n) noexcept {
  if (observer_ == &seeded_) {
    // Drawn on the fiber already (seeded_goes_on), or drawn here by
    // position among the runnable slots in the order they became runnable.
    const std::size_t pick = drawn_ != none ? drawn_
                             : fine_        ? books_.running
                                            : runnable_[n > 1 ? seeded_.draw(n) : 0];
    drawn_ = none;
    fine_ = false;
    return static_cast<std::uint8_t>(pick);
  }
  std::uint8_t sorted[max_threads];
  std::uint8_t by_readiness[max_threads];
  n = list_runnable(sorted, by_readiness);
  // At a fine point the thread that stopped there may simply go on.
  const auto go_on = static_cast<std::uint8_t>(fine_ ? books_.running : schedule_observer_t::stop);
  fine_ = false;
  return observer_->choose_among(sorted, by_readiness, n, go_on);
}

std::size_t sim_platform_t::take_next() noexcept {
  if (late_) return take_next_late();
  if (can_run() == 0 && !advance_clock()) return none;
  const std::uint8_t pick = observers_pick(can_run());
  if (pick == schedule_observer_t::stop) {
    end_run(sim_end_t::stopped);
    return none;
  }
  return take_runnable(pick);
}

std::size_t sim_platform_t::take_next_late() noexcept {
  // Moving the clock on is one more choice, offered after the threads;
  // taken, the choice is made again at the new time.
  for (;;) {
    const bool may_move = clock_may_move();
    if (can_run() == 0 && !may_move) {
      (void)advance_clock();  // ends the run: nothing to wait for, or past its end
      return none;
    }
    std::uint8_t sorted[max_threads];
    std::uint8_t by_readiness[max_threads];
    const std::size_t n = list_runnable(sorted, by_readiness);
    if (may_move) sorted[n] = by_readiness[n] = clock_move;
    const auto go_on =
        static_cast<std::uint8_t>(fine_ ? books_.running : schedule_observer_t::stop);
    fine_ = false;
    const std::uint8_t pick =
        observer_->choose_among(sorted, by_readiness, may_move ? n + 1 : n, go_on);
    if (pick == schedule_observer_t::stop) {
      end_run(sim_end_t::stopped);
      return none;
    }
    if (may_move && pick == clock_move) {
      if (!advance_clock()) return none;
      continue;
    }
    return take_runnable(pick);
  }
}

std::size_t sim_platform_t::take_runnable(std::uint8_t pick) noexcept {
  const std::size_t n = runnable_count_;
  std::size_t k = 0;
  while (k < n && runnable_[k] != pick) ++k;
  if (k == n || slots_[runnable_[k]].locked_out) {
    (message_t() << "railroad-sim: the observer chose a thread that cannot run\n").write();
    std::abort();
  }
  const std::size_t chosen = runnable_[k];
  for (std::size_t i = k + 1; i < n; ++i) runnable_[i - 1] = runnable_[i];
  runnable_[n - 1] = 0;  // no stale entries: equal states at rest are equal in memory
  runnable_count_ = n - 1;
  return chosen;
}

void sim_platform_t::reads_clock() noexcept {
  books_.current.touched.reads |= std::uint64_t{1} << clock_object;
}

bool sim_platform_t::clock_may_move() const noexcept {
  if (asleep_count_ == 0) return false;
  time_point_t earliest = slots_[asleep_[0]].deadline;
  for (std::size_t i = 1; i < asleep_count_; ++i) {
    earliest = std::min(earliest, slots_[asleep_[i]].deadline);
  }
  if (earliest > end_) return false;
  for (std::size_t i = 0; i < runnable_count_; ++i) {
    if (slots_[runnable_[i]].locked_out) continue;
    if (earliest - ready_since_[runnable_[i]] > options_.late) return false;
  }
  return true;
}

concurrency::step_kind_t sim_platform_t::next_kind(std::size_t slot) const noexcept {
  return slots_[slot].next_kind;
}

sim_platform_t::dead_stack_t sim_platform_t::dead_stack(std::size_t slot) const noexcept {
  if (slot >= max_threads || stacks_ == nullptr) return {};
  const unsigned char* const low = stacks_ + slot * fiber_span + guard_size;
  // A slot no thread has taken yet holds nothing of this run.
  if (slot >= slot_count_) return {low, low + stack_size};
  const slot_t& s = slots_[slot];
  if (s.state == state_t::finished) return {low, low + stack_size};
  if (s.state == state_t::running || s.context == nullptr) return {};
  return {low, static_cast<const unsigned char*>(s.context)};
}

void sim_platform_t::sort_queues() noexcept {
  std::sort(runnable_, runnable_ + runnable_count_);
  std::sort(asleep_, asleep_ + asleep_count_);
}

bool sim_platform_t::advance_clock() noexcept {
  if (asleep_count_ == 0) {
    // Threads that wait for ever, or have finished, wait for nothing that
    // could still happen: the system is done. A parked thread is stuck.
    for (std::size_t i = 0; i < slot_count_; ++i) {
      if (slots_[i].state == state_t::parked || slots_[i].locked_out) {
        report_deadlock();
        return false;
      }
    }
    end_run(sim_end_t::all_done);
    return false;
  }
  const time_point_t earliest = earliest_deadline();
  if (earliest > end_) {
    end_run(sim_end_t::span_over);
    return false;
  }
  jump_to(earliest);
  return true;
}

time_point_t sim_platform_t::earliest_deadline() const noexcept {
  time_point_t earliest = slots_[asleep_[0]].deadline;
  for (std::size_t i = 1; i < asleep_count_; ++i) {
    if (slots_[asleep_[i]].deadline < earliest) earliest = slots_[asleep_[i]].deadline;
  }
  return earliest;
}

void sim_platform_t::jump_to(time_point_t earliest) noexcept {
  if (late_) {
    // The move's footprint, kept in the step record (bookkeeping) while the
    // observer hears of it (move_footprint); the next step sets it anew.
    footprint_t moved{0, std::uint64_t{1} << clock_object};
    for (std::size_t i = 0; i < grid_count_; ++i) {
      const concurrency::clock_grid_t& g = *grids_[i];
      const std::uint64_t b = std::uint64_t{1} << bit_of(g.variable());
      moved.reads |= b;
      if (g.cell(now_) != g.cell(earliest)) moved.writes |= b;
    }
    books_.current.touched = moved;
  }
  now_ = earliest;
  ++books_.counts.jumps;
  order_all_before_host();  // and so before every step after the jump (run_fiber)
  // Every sleeper due now wakes, in the order they fell asleep.
  std::size_t kept = 0;
  std::uint32_t woken = 0;
  for (std::size_t i = 0; i < asleep_count_; ++i) {
    const std::size_t s = asleep_[i];
    if (slots_[s].deadline <= now_) {
      make_runnable(s);
      if (late_) ready_since_[s] = now_;
      woken |= std::uint32_t{1} << s;
    } else {
      asleep_[kept++] = s;
    }
  }
  for (std::size_t i = kept; i < asleep_count_; ++i) asleep_[i] = 0;
  asleep_count_ = kept;
  observer_->clock_jumped((now_ - origin).nanoseconds(), woken);
}

void sim_platform_t::end_run(sim_end_t end) noexcept {
  // The run is over: what at_end does is no step of it.
  concurrency::detail::steps_observed.store(false, std::memory_order_relaxed);
  ended_ = true;
  outcome_ = sim_outcome_t{.end = end, .status = concurrency::exit_status::success};
  if (end != sim_end_t::stopped && options_.at_end != nullptr) options_.at_end();
}

void sim_platform_t::report_deadlock() noexcept {
  message_t m;
  m << "railroad-sim: deadlock at ";
  m.seconds(now_ - origin) << " s: no thread can run and none is asleep\n";
  for (std::size_t i = 0; i < slot_count_; ++i) {
    const slot_t& s = slots_[i];
    if (s.state == state_t::parked) {
      m << "railroad-sim:   " << s.name << " blocked in " << s.wake->where << "\n";
    } else if (s.state == state_t::runnable && s.locked_out) {
      const char* const monitor = monitor_name(s.next_lock_object);
      m << "railroad-sim:   " << s.name << " blocked in the lock of "
        << (monitor != nullptr ? monitor : "a monitor") << "\n";
    } else if (s.state == state_t::forever) {
      m << "railroad-sim:   " << s.name << " blocked in " << s.where << "\n";
    }
  }
  m.write();
  ended_ = true;
  outcome_ =
      sim_outcome_t{.end = sim_end_t::deadlock, .status = concurrency::exit_status::deadlock};
}

// ------------------------------------- ThreadSanitizer's order of steps

void sim_platform_t::order_access(const concurrency::shared_variable_t& v,
                                  concurrency::access_t how) noexcept {
  order_after(writes_of(v));
  if (how == concurrency::access_t::write) order_after(reads_of(v));
}

void sim_platform_t::order_step_end() noexcept {
#if defined(RAILROAD_SIM_ORDERS_FOR_TSAN)
  const std::uint64_t reads = books_.current.touched.reads >> max_monitors;
  const std::uint64_t writes = books_.current.touched.writes >> max_monitors;
  for (std::size_t i = 0; i < shared_count_; ++i) {
    if ((writes >> i & 1U) != 0) order_before(writes_of(*shared_[i]));
    if ((reads >> i & 1U) != 0) order_before(reads_of(*shared_[i]));
  }
  order_before(
      &slots_[books_.running]);  // for the host: at a jump of the clock, at the end of the run
#endif
}

void sim_platform_t::order_all_before_host() noexcept {
  for (std::size_t i = 0; i < slot_count_; ++i) order_after(&slots_[i]);
}

}  // namespace railroad::sim

#if defined(RAILROAD_SIM_ORDERS_FOR_TSAN)
#pragma clang attribute pop
#endif
