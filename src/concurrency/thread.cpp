/*
 * Threads start in groups: start hands each member to the platform and parks, while each new
 * thread runs execute, which does its set-up and then counts itself off. The last member to count
 * off unparks the starter. A range error leaving set-up or body ends the process with one line on
 * standard error.
 */
#include "concurrency/thread.hpp"

#include <cassert>
#include <cstring>

#include "concurrency/exit_status.hpp"
#include "concurrency/range.hpp"
#include "concurrency/write_stderr.hpp"

namespace railroad::concurrency {

thread_t::~thread_t() {
  // The system's threads never end; at process exit their objects go with
  // them. The handle is this object's alone: only join or this release
  // ever ends it.
  if (started_ && !joined_) platform().release_thread(*this);
}

void thread_t::join() {
  if (!started_ || joined_) return;
  joined_ = true;
  platform().join_thread(*this);
}

void thread_t::execute() noexcept {
  try {
    set_up();
    start_group_t* const group = group_;
    group_ = nullptr;
    group->member_ready();  // `group` may be gone from here on
    run();
  } catch (const range_error_t& e) {
    die_of_range_error(e.what());
  }
}

start_group_t::~start_group_t() { assert(!first_ || started_); }

void start_group_t::add(thread_t& t) noexcept {
  // The last member's link is still null, so only the check against last_ catches adding it twice
  // running.
  assert(!started_ && !t.started_ && t.next_in_group_ == nullptr && &t != last_);
  if (last_ != nullptr) {
    last_->next_in_group_ = &t;
  } else {
    first_ = &t;
  }
  last_ = &t;
  ++size_;
}

void start_group_t::start() {
  assert(!started_);
  started_ = true;
  if (size_ == 0) return;
  // Holds the full size before any thread starts, so an early member cannot bring it to zero.
  pending_.store(size_, std::memory_order_relaxed);
  all_set_up_.where = "start group";
  for (thread_t* t = first_; t != nullptr; t = t->next_in_group_) {
    t->started_ = true;
    t->group_ = this;
    platform().start_thread(*t);
  }
  platform().park(all_set_up_);
}

void start_group_t::member_ready() noexcept {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) platform().unpark(all_set_up_);
}

[[noreturn]] void die_of_range_error(const char* what) noexcept {
  static constexpr char prefix[] = "railroad: range error: ";
  char line[256];
  std::size_t n = sizeof prefix - 1;
  std::memcpy(line, prefix, n);
  // Stops at 255 bytes, leaving room for the newline.
  for (; *what != '\0' && n < sizeof line - 1; ++what) line[n++] = *what;
  line[n++] = '\n';
  write_to_stderr(line, n);
  end_process(exit_status::failure);
}

}  // namespace railroad::concurrency
