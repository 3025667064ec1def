// monitor_t: the base of a monitor with procedures and guarded entries.
//
// Rules every monitor keeps:
// - At most one thread is inside a monitor at a time (its mutex_t).
// - An entry call whose guard is open runs its body at once; otherwise the call
//   waits at the back of that entry's queue.
// - When a procedure or an entry body finishes, the thread that is leaving the
//   monitor evaluates the guards again and itself serves every queued call
//   whose guard is now open, oldest first, guards evaluated again after each,
//   before it releases the monitor (and so before its procedure returns). Each
//   caller so served is woken alone, through its own wake_t, once its body has
//   finished. A queued call whose guard is open is therefore never overtaken
//   by a new call from outside.
// - An entry body may end by handing its still-blocked call over (requeue) to
//   an entry of this or another monitor; there it runs at once if that guard
//   is open, otherwise it waits at the back of that queue. The monitor that
//   hands over stays held while the other is taken. A call that runs at once
//   there may be handed over again, but never back to a monitor it has passed
//   through in this service: that monitor is still held. Every build checks
//   it: such a hand-over ends the process (abort) with a message that names
//   the monitors of the chain.
// - An exception thrown by a body, a range_error_t or any other, ends that
//   call: it is carried to the thread that made the call (also after
//   hand-overs, and whichever thread ran the body) and thrown there as the
//   same object, and the monitor goes on serving. Thrown by a procedure, it
//   leaves the monitor released, after the service on leaving, and reaches the
//   procedure's caller.
//
// Call records live in the caller's frame and queues are intrusive lists:
// nothing is allocated per call. Only a failing body costs more: the runtime
// allocates its exception, and the caller's rethrow another small record.
//
// A derived monitor declares its entries as members, after the fields their
// guards read, and implements each guard as a named, pure, noexcept predicate
// and each body as a member function:
//
//   class counter_t : public monitor_t {
//    public:
//     void take(int n) { call(take_, n); }               // blocks until served
//     void put() { procedure_t p(*this); ++count_; }     // serves on leaving
//    private:
//     bool available() const noexcept REQUIRES(mutex_) { return count_ > 0; }
//     outcome_t<int> take_body(int& n) REQUIRES(mutex_) { count_ -= n; return done<int>(); }
//     int count_ GUARDED_BY(mutex_) = 0;
//     entry_t<counter_t, int> take_{*this, &counter_t::available, &counter_t::take_body};
//   };
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "concurrency/mutex.hpp"
#include "concurrency/platform.hpp"
#include "concurrency/range.hpp"
#include "concurrency/thread_annotations.hpp"

namespace railroad::concurrency {

class monitor_t;
class entry_base_t;
template <class Params>
class entry_of_t;

// The waiting record of one entry call, in the caller's frame.
class call_base_t {
 public:
  call_base_t() noexcept = default;
  call_base_t(const call_base_t&) = delete;
  call_base_t& operator=(const call_base_t&) = delete;

 private:
  friend class monitor_t;
  friend class entry_base_t;
  template <class Params>
  friend class entry_of_t;

  call_base_t* next_ = nullptr;
  // What the body threw, if it failed; empty (a null pointer) otherwise.
  std::exception_ptr error_;
  wake_t done_;
};

template <class Params>
class call_t final : public call_base_t {
 public:
  explicit call_t(const Params& p) : params(p) {}
  Params params;
};

// How an entry body ends: the call is done, or handed over to `target`.
template <class Params>
class [[nodiscard]] outcome_t {
 public:
  [[nodiscard]] static outcome_t done() noexcept { return outcome_t(nullptr); }
  [[nodiscard]] static outcome_t requeue(entry_of_t<Params>& target) noexcept {
    return outcome_t(&target);
  }
  [[nodiscard]] entry_of_t<Params>* target() const noexcept { return target_; }

 private:
  explicit outcome_t(entry_of_t<Params>* t) noexcept : target_(t) {}
  entry_of_t<Params>* target_;
};

class monitor_t {
 public:
  // `name` names the monitor in messages and listings; it must outlive it.
  explicit monitor_t(const char* name = "monitor") noexcept : name_(name) {
    if (steps_observed()) platform().monitor_created(*this);
  }
  monitor_t(const monitor_t&) = delete;
  monitor_t& operator=(const monitor_t&) = delete;

  static constexpr std::size_t max_entries = 4;

  [[nodiscard]] const char* name() const noexcept { return name_; }
  // A number the platform in use may keep here for it (a simulated one, its
  // footprint bit, checked against its own table); nothing else touches it.
  [[nodiscard]] std::uint8_t& platform_tag() const noexcept { return tag_; }
  // Its lock, as the platform's lock_wanted and lock_released name it.
  [[nodiscard]] const void* lock_identity() const noexcept { return &mutex_; }

 protected:
  ~monitor_t() {
    if (steps_observed()) platform().monitor_destroyed(*this);
  }

  // Holds the monitor for the extent of one procedure. On leaving, also by an
  // exception, it serves every open queued call and then releases the monitor.
  class SCOPED_CAPABILITY procedure_t {
   public:
    explicit procedure_t(monitor_t& m) ACQUIRE(m.mutex_) : monitor_(m) {
      const bool observed = steps_observed();  // one test of the flag per call
      if (observed) [[unlikely]] {
        platform().step(step_kind_t::procedure_call, &monitor_);
        if (footprints_observed()) platform().monitor_used(monitor_);  // wanting its lock
      }
      monitor_.mutex_.lock();
      if (observed && footprints_observed()) [[unlikely]] {
        platform().monitor_used(monitor_);
      }
    }
    ~procedure_t() RELEASE() { monitor_.serve_and_unlock(); }
    procedure_t(const procedure_t&) = delete;
    procedure_t& operator=(const procedure_t&) = delete;

   private:
    monitor_t& monitor_;
  };

  // Calls entry `e` of this monitor. Blocks (parks) until the call's body has
  // run to its end, here or wherever the call was handed over to; what the
  // body did is visible afterwards. Throws what the body threw, if anything.
  template <class Params>
  void call(entry_of_t<Params>& e, const Params& params) EXCLUDES(mutex_);

  template <class Params>
  [[nodiscard]] static outcome_t<Params> done() noexcept {
    return outcome_t<Params>::done();
  }

  mutable mutex_t mutex_;

 private:
  friend class entry_base_t;

  // Tells a platform that observes steps that this monitor's lock was taken,
  // or is about to be released.
  void used() const noexcept {
    if (steps_observed() && footprints_observed()) [[unlikely]] {
      platform().monitor_used(*this);
    }
  }
  void released() const noexcept {
    if (steps_observed() && footprints_observed()) [[unlikely]] {
      platform().monitor_released(*this);
    }
  }

  void add_entry(entry_base_t& e) noexcept;
  // The entries are this monitor's, so their queues are guarded by mutex_;
  // the analysis cannot see through the entry's reference to its owner.
  void enqueue(entry_base_t& e, call_base_t& c) noexcept REQUIRES(mutex_);
  // Whether a new call of `e` is served at once: its guard is open and no
  // older call waits there.
  [[nodiscard]] bool runs_at_once(entry_base_t& e) const noexcept REQUIRES(mutex_);
  // Serves every queued call whose guard is open, then unlocks.
  void serve_and_unlock() noexcept RELEASE(mutex_);

  entry_base_t* entries_[max_entries] = {};
  std::size_t entry_count_ = 0;
  const char* const name_;
  mutable std::uint8_t tag_ = 0xff;
};

// One guarded entry of a monitor: its guard, its body and its FIFO queue.
class entry_base_t {
 public:
  entry_base_t(const entry_base_t&) = delete;
  entry_base_t& operator=(const entry_base_t&) = delete;

  [[nodiscard]] monitor_t& owner() const noexcept { return owner_; }
  // The entry's name, which a caller waiting in its queue is said to wait in.
  [[nodiscard]] const char* name() const noexcept { return name_; }

 protected:
  explicit entry_base_t(monitor_t& owner, const char* name = "entry") noexcept
      : owner_(owner), name_(name) {
    owner_.add_entry(*this);
  }
  virtual ~entry_base_t() = default;

  // Wakes the caller of a call that has ended; after it `c` may be gone.
  static void finish(call_base_t& c) noexcept;
  // Visits every queued call, oldest first; with the owner's lock held.
  template <class F>
  void visit_queue(F&& visit) const NO_THREAD_SAFETY_ANALYSIS {
    for (const call_base_t* c = head_; c != nullptr; c = c->next_) visit(*c);
  }
  // Takes in a call handed over from inside monitor `from`, which is held.
  void accept(call_base_t& c, monitor_t& from) noexcept;

 private:
  friend class monitor_t;

  [[nodiscard]] virtual bool open() const noexcept = 0;
  // Runs the body of `c` and ends, fails or hands over the call.
  virtual void serve(call_base_t& c) noexcept = 0;

  void push_back(call_base_t& c) noexcept REQUIRES(owner_.mutex_);
  [[nodiscard]] call_base_t& pop_front() noexcept REQUIRES(owner_.mutex_);
  [[nodiscard]] bool empty() const noexcept REQUIRES(owner_.mutex_) { return head_ == nullptr; }

  monitor_t& owner_;
  const char* const name_;
  call_base_t* head_ GUARDED_BY(owner_.mutex_) = nullptr;
  call_base_t* tail_ GUARDED_BY(owner_.mutex_) = nullptr;
};

template <class Params>
class entry_of_t : public entry_base_t {
 public:
  // Visits the parameters of every queued call, oldest first. Only with the
  // owner's lock held: for inspecting a monitor between steps.
  template <class F>
  void for_each_waiting(F&& visit) const {
    visit_queue([&](const call_base_t& c) { visit(static_cast<const call_t<Params>&>(c).params); });
  }

 protected:
  using entry_base_t::entry_base_t;
  ~entry_of_t() override = default;

  [[nodiscard]] virtual outcome_t<Params> body(Params& params) = 0;

 private:
  friend class monitor_t;

  // Runs the body of `call`, here and now, and hands the call over if the
  // body ends so. True when the call has ended here (done, or failed with its
  // exception recorded); false when it waits in another queue, whose service ends
  // it later. A call served at once in its caller's thread that ends here
  // needs no wake-up.
  [[nodiscard]] bool run_here(call_t<Params>& call) noexcept {
    entry_of_t* target = nullptr;
    try {
      target = body(call.params).target();
    } catch (...) {
      call.error_ = std::current_exception();  // takes a reference: no allocation
      return true;
    }
    if (target == nullptr) return true;
    target->accept(call, owner());
    return false;
  }

  void serve(call_base_t& c) noexcept final {
    if (run_here(static_cast<call_t<Params>&>(c))) finish(c);
  }
};

// An entry whose guard and body are member functions of its monitor `Owner`.
template <class Owner, class Params>
class entry_t final : public entry_of_t<Params> {
 public:
  using guard_fn = bool (Owner::*)() const noexcept;
  using body_fn = outcome_t<Params> (Owner::*)(Params&);

  entry_t(Owner& owner, guard_fn guard_of, body_fn body_of, const char* name = "entry") noexcept
      : entry_of_t<Params>(owner, name), self_(owner), guard_(guard_of), body_(body_of) {}

 private:
  // Both run with the owner's mutex held, which the analysis cannot follow
  // through member pointers.
  [[nodiscard]] bool open() const noexcept override { return (self_.*guard_)(); }
  outcome_t<Params> body(Params& p) override { return (self_.*body_)(p); }

  Owner& self_;
  guard_fn guard_;
  body_fn body_;
};

template <class Params>
void monitor_t::call(entry_of_t<Params>& e, const Params& params) {
  assert(&e.owner() == this && "an entry is called on its own monitor");
  // A call may block, so it is never made from inside a monitor; a call served
  // at once never reaches the platform's park, which would catch that too.
  assert(mutex_t::held_by_this_thread() == 0 && "no entry call inside a monitor");
  call_t<Params> c(params);
  const bool observed = steps_observed();  // one test of the flag per call
  if (observed) [[unlikely]] {
    platform().step(step_kind_t::entry_call, this);
    if (footprints_observed()) platform().monitor_used(*this);  // wanting its lock, perhaps held
  }
  mutex_.lock();
  if (observed && footprints_observed()) [[unlikely]] {
    platform().monitor_used(*this);
  }
  // Queued calls with an open guard never outlast a release of the monitor,
  // so if this guard is open the queue is empty and the call is served first:
  // its body runs here at once, and a call that ends here needs no wake-up.
  if (runs_at_once(e)) {
    const bool ended = e.run_here(c);
    serve_and_unlock();
    if (!ended) platform().park(c.done_);
  } else {
    enqueue(e, c);
    serve_and_unlock();
    platform().park(c.done_);
  }
  if (c.error_) std::rethrow_exception(c.error_);
}

inline bool monitor_t::runs_at_once(entry_base_t& e) const noexcept NO_THREAD_SAFETY_ANALYSIS {
  return e.empty() && e.open();
}

}  // namespace railroad::concurrency
