#include "concurrency/monitor.hpp"
#include "concurrency/sanitizers.hpp"

#if defined(RAILROAD_TSAN)
// A hand-over takes the target monitor's lock while the handing monitor is
// held. Which monitor hands over to which, and when, is ordered by how the
// monitors are used (of the stations, only the one with boarding open hands
// over), not by one fixed order of the locks, so ThreadSanitizer's lock-order
// graph finds cycles that can never close. Those reports are suppressed.
// So are data races where one side is the simulated platform's host (the
// frame of sim_platform_t::run, which no thread of the system has): between
// steps an observer reads what the threads wrote, and the platform orders
// only the threads' steps among themselves (sim_platform.cpp). Every other
// data race and every other report stays on.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:railroad::concurrency::entry_base_t::accept\n"
         "race:railroad::sim::sim_platform_t::run(void\n";
}
#endif

#include <cstdlib>

#include "concurrency/write_stderr.hpp"

namespace railroad::concurrency {

// The monitors that hand-overs in progress on a thread hold, innermost first:
// one link per hand-over, in the frame of its accept; the thread's record
// points at the innermost.
struct held_link_t {
  const monitor_t* monitor;
  const held_link_t* outer;
};

namespace {

// A hand-over into `target`, which the chain `inner` already holds: taking
// its lock again would hang or worse. Names the chain, outermost first.
[[noreturn]] void die_of_hand_over_back(const held_link_t& inner,
                                        const monitor_t& target) noexcept {
  char line[512];
  std::size_t n = 0;
  const auto put = [&](const char* s) {
    for (; *s != '\0' && n < sizeof line - 1; ++s) line[n++] = *s;
  };
  put("railroad: a call handed over back to a monitor its chain holds: ");
  const held_link_t* chain[64];
  std::size_t depth = 0;
  for (const held_link_t* l = &inner; l != nullptr && depth < 64; l = l->outer) chain[depth++] = l;
  while (depth > 0) {
    put(chain[--depth]->monitor->name());
    put(" -> ");
  }
  put(target.name());
  line[n++] = '\n';
  write_to_stderr(line, n);
  std::abort();
}

}  // namespace

void monitor_t::add_entry(entry_base_t& e) noexcept {
  assert(entry_count_ < max_entries && "raise max_entries");
  entries_[entry_count_++] = &e;
}

void monitor_t::enqueue(entry_base_t& e, call_base_t& c) noexcept NO_THREAD_SAFETY_ANALYSIS {
  e.push_back(c);
}

void monitor_t::serve_and_unlock() noexcept NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    entry_base_t* chosen = nullptr;
    for (std::size_t i = 0; i < entry_count_; ++i) {
      entry_base_t* const e = entries_[i];
      if (!e->empty() && e->open()) {
        chosen = e;
        break;
      }
    }
    if (chosen == nullptr) break;
    chosen->serve(chosen->pop_front());
  }
  released();  // a thread that takes the lock next depends on it
  mutex_.unlock();
}

void entry_base_t::push_back(call_base_t& c) noexcept {
  assert(c.next_ == nullptr);
  c.done_.where = name_;  // the caller waits in this entry now
  if (tail_ != nullptr) {
    tail_->next_ = &c;
  } else {
    head_ = &c;
  }
  tail_ = &c;
}

call_base_t& entry_base_t::pop_front() noexcept {
  call_base_t& c = *head_;
  head_ = c.next_;
  if (head_ == nullptr) tail_ = nullptr;
  c.next_ = nullptr;
  return c;
}

void entry_base_t::finish(call_base_t& c) noexcept {
  platform().unpark(c.done_);  // the last touch: the caller's frame may go now
}

void entry_base_t::accept(call_base_t& c, monitor_t& from) noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (&owner_ == &from) {
    // Held already. An open guard with an empty queue takes the call at once,
    // before the service loop of `from` turns to any other queued call;
    // otherwise it waits at the back, behind the calls queued before it.
    if (empty() && open()) {
      serve(c);
    } else {
      push_back(c);
    }
    return;
  }
  thread_record_t& self = current_record();
  const held_link_t link{&from, self.handing_over};
  for (const held_link_t* l = &link; l != nullptr; l = l->outer) {
    if (l->monitor == &owner_) die_of_hand_over_back(link, owner_);
  }
  self.handing_over = &link;
  owner_.used();  // wanting its lock, perhaps held
  owner_.mutex_.lock();
  owner_.used();
  push_back(c);
  // If this guard is open its queue was empty, so the call runs at once.
  owner_.serve_and_unlock();
  self.handing_over = link.outer;
}

}  // namespace railroad::concurrency
