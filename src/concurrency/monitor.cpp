#include "concurrency/monitor.hpp"

#if defined(__SANITIZE_THREAD__)
#define RAILROAD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RAILROAD_TSAN 1
#endif
#endif

#if defined(RAILROAD_TSAN)
// A hand-over takes the target monitor's lock while the handing monitor is
// held. Which monitor hands over to which, and when, is ordered by how the
// monitors are used (of the stations, only the one with boarding open hands
// over), not by one fixed order of the locks, so ThreadSanitizer's lock-order
// graph finds cycles that can never close. Those reports are suppressed; data
// races and every other report stay on.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:railroad::concurrency::entry_base_t::accept\n";
}
#endif

namespace railroad::concurrency {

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
  owner_.mutex_.lock();
  push_back(c);
  // If this guard is open its queue was empty, so the call runs at once.
  owner_.serve_and_unlock();
}

}  // namespace railroad::concurrency
