#include "concurrency/thread.hpp"

#include <unistd.h>

#include <cassert>
#include <cstring>

#include "concurrency/exit_status.hpp"
#include "concurrency/range.hpp"
#include "concurrency/write_stderr.hpp"

namespace railroad::concurrency {

thread_t::~thread_t() {
  // The system's threads never end; at process exit their objects go with
  // them, and a std::thread must not be destroyed joinable. The handle is
  // this object's alone: only join or this detach ever ends it.
  if (handle_.joinable()) handle_.detach();
}

void thread_t::join() {
  if (!handle_.joinable()) return;
  // A platform that runs one thread at a time first lets this thread wait
  // there, so that the joined thread gets its turn to finish.
  platform().before_join(*this);
  handle_.join();
}

void thread_t::main_(start_group_t& group) noexcept {
  platform().thread_entered(*this);
  try {
    set_up();
    group.member_ready();  // `group` may be gone from here on
    run();
  } catch (const range_error_t& e) {
    die_of_range_error(e.what());
  }
  platform().thread_finished(*this);
}

start_group_t::~start_group_t() { assert(!first_ || started_); }

void start_group_t::add(thread_t& t) noexcept {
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
  pending_.store(size_, std::memory_order_relaxed);
  all_set_up_.where = "start group";
  for (thread_t* t = first_; t != nullptr; t = t->next_in_group_) {
    t->started_ = true;
    platform().thread_created(*t);
    t->handle_ = std::thread([t, this] { t->main_(*this); });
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
  for (; *what != '\0' && n < sizeof line - 1; ++what) line[n++] = *what;
  line[n++] = '\n';
  write_to_stderr(line, n);
  ::_exit(exit_status::failure);
}

}  // namespace railroad::concurrency
