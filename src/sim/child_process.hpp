// child_process_t: the one way the simulator's tests and tools and the
// explorer make a process: a fork whose child runs a function of the caller
// with its standard output and standard error captured, dropped or passed
// on, and a watchdog, then ends with the function's status.
//
// Fork only while the calling process has one thread: the child copies the
// calling thread alone. The child never returns into the caller's code: it
// ends with _exit, so nothing of the parent's (buffers of stdio, static
// destructors) runs twice.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace railroad::sim {

// What becomes of one output of the child.
enum class child_output_t : std::uint8_t {
  capture,  // into a pipe the parent reads (finish())
  drop,     // into /dev/null
  inherit,  // the parent's own
};

struct child_spec_t {
  child_output_t out = child_output_t::capture;
  child_output_t err = child_output_t::capture;
  // A child still running after this many seconds of real time is killed by
  // SIGALRM: a guard against a hung run. 0: no limit.
  unsigned watchdog_seconds = 0;
};

struct child_result_t {
  std::string out;  // standard output, if captured
  std::string err;  // standard error, if captured
  // The exit status, or 128 plus the number of the signal that ended it.
  int status = -1;
};

// A wait status of waitpid as child_result_t::status has it.
[[nodiscard]] int status_of(int wait_status) noexcept;
// "signal 6 (SIGABRT)" for a status of 128 + 6, "status 3" for 3.
[[nodiscard]] std::string describe_status(int status);

class child_process_t {
 public:
  // Forks. The child redirects its outputs, arms the watchdog, calls `body`
  // and ends with the status it returns (exit_status.hpp). Throws
  // std::runtime_error if no process or pipe can be made.
  child_process_t(const std::function<int()>& body, const child_spec_t& how);
  // A child neither finished nor waited for is killed and reaped.
  ~child_process_t();
  child_process_t(child_process_t&& other) noexcept;
  child_process_t& operator=(child_process_t&&) = delete;
  child_process_t(const child_process_t&) = delete;
  child_process_t& operator=(const child_process_t&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Reads the captured outputs to their ends, then waits for the child.
  // Blocks until the child has ended and closed both.
  [[nodiscard]] child_result_t finish();
  // Waits for the child without reading its outputs (closes them first: a
  // child that still writes to a captured one gets SIGPIPE).
  [[nodiscard]] int wait() noexcept;
  // Ends the child (SIGKILL) and waits for it.
  int kill() noexcept;

 private:
  void close_outputs() noexcept;

  pid_t pid_ = -1;
  int out_ = -1;  // read ends of captured outputs
  int err_ = -1;
};

// Forks a child for `body` and finishes it: the common case.
[[nodiscard]] child_result_t run_child(const std::function<int()>& body, const child_spec_t& how);

}  // namespace railroad::sim
