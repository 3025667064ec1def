// thread_t, a named thread of the system with a set-up and a body, and
// start_group_t, which starts threads together and waits for their set-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "concurrency/platform.hpp"

namespace railroad::concurrency {

class start_group_t;

class thread_t {
 public:
  // Creates the thread object; nothing runs until its group is started.
  // `name` must outlive the thread; it is also given to the operating system.
  explicit thread_t(const char* name) noexcept : name_(name) {}
  thread_t(const thread_t&) = delete;
  thread_t& operator=(const thread_t&) = delete;
  virtual ~thread_t();

  [[nodiscard]] const char* name() const noexcept { return name_; }

  // Waits for a thread whose body returns (only tests have such threads).
  // Blocks (through the platform) until the thread has ended. A thread never
  // joined is released to the platform when its object is destroyed.
  void join();

  // For the platform that started the thread, on the thread's own stack:
  // runs its set-up, tells the group, runs its body. A range error that
  // leaves the body ends the process (die_of_range_error).
  void execute() noexcept;
  // Where the platform that started the thread keeps its handle.
  [[nodiscard]] std::uintptr_t& platform_handle() noexcept { return handle_; }
  [[nodiscard]] std::uintptr_t platform_handle() const noexcept { return handle_; }

 protected:
  // Sets up the thread's local state. Its group's creator goes on only when
  // every member has returned from set_up.
  virtual void set_up() = 0;
  // The thread's work. A range error that leaves it ends the process.
  virtual void run() = 0;

 private:
  friend class start_group_t;

  const char* name_;
  thread_t* next_in_group_ = nullptr;
  start_group_t* group_ = nullptr;  // until its set-up is done
  bool started_ = false;
  bool joined_ = false;
  std::uintptr_t handle_ = 0;
};

class start_group_t {
 public:
  start_group_t() noexcept = default;
  start_group_t(const start_group_t&) = delete;
  start_group_t& operator=(const start_group_t&) = delete;
  ~start_group_t();

  // Adds a created thread, in order. A thread joins one group, once.
  void add(thread_t& t) noexcept;

  // Starts every member and blocks (through the platform) until each has
  // finished its set-up. What a member did in set_up is visible afterwards.
  void start();

 private:
  friend class thread_t;
  void member_ready() noexcept;

  thread_t* first_ = nullptr;
  thread_t* last_ = nullptr;
  int size_ = 0;
  bool started_ = false;
  std::atomic<int> pending_{0};
  wake_t all_set_up_;
};

// Ends the process for a range error that left a thread: one line on standard
// error, exit status 1 (through the platform's end_process). Whole lines
// already written stay written.
[[noreturn]] void die_of_range_error(const char* what) noexcept;

}  // namespace railroad::concurrency
