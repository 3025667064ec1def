/*
 * Forks a child to run a function and carries its output and status back to the parent. The
 * constructor opens the pipes before the fork; afterwards the child keeps the write ends and the
 * parent the read ends. Finishing drains both pipes until they end and then reaps the child, while
 * waiting or killing closes them unread. A descriptor or process number of -1 means there is
 * nothing left to close or reap, which lets these calls and the destructor follow one another.
 */
#include "sim/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "concurrency/exit_status.hpp"

namespace railroad::sim {
namespace {

namespace exit_status = concurrency::exit_status;

// The write end a child's output goes to; -1 for inherit.
struct ends_t {
  int read = -1;
  int write = -1;
};

ends_t open_output(child_output_t how) {
  ends_t e;
  if (how == child_output_t::capture) {
    std::array<int, 2> p{};
    // The close-on-exec flag does not pass to the copies dup2 makes, so only descriptors 1 and 2
    // would outlive an exec in the child.
    if (::pipe2(p.data(), O_CLOEXEC) != 0) throw std::runtime_error("child_process: no pipe");
    e.read = p[0];
    e.write = p[1];
  } else if (how == child_output_t::drop) {
    e.write = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (e.write < 0) throw std::runtime_error("child_process: no /dev/null");
  }
  return e;
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the child: `from` becomes descriptor `to`.
[[nodiscard]] bool redirect(int from, int to) noexcept { return from < 0 || ::dup2(from, to) >= 0; }

// Reads once per call, so the caller's poll loop can serve both pipes in turn. An interrupted read
// leaves the descriptor open for the next round; end of file or another error closes it.
void read_into(int& fd, std::string& to) {
  std::array<char, 65536> chunk{};
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n > 0) {
    to.append(chunk.data(), static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    close_fd(fd);
  }
}

}  // namespace

int status_of(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

std::string describe_status(int status) {
  if (status < 128) return "status " + std::to_string(status);
  const int signal = status - 128;
  const char* name = ::sigabbrev_np(signal);
  return "signal " + std::to_string(signal) +
         (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

child_process_t::child_process_t(const std::function<int()>& body, const child_spec_t& how) {
  ends_t out = open_output(how.out);
  ends_t err;
  try {
    err = open_output(how.err);
  } catch (...) {
    // ends_t has no destructor, so the first pipe must be closed by hand.
    close_fd(out.read);
    close_fd(out.write);
    throw;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!redirect(out.write, STDOUT_FILENO) || !redirect(err.write, STDERR_FILENO)) {
      ::_exit(exit_status::child_setup);
    }
    if (how.watchdog_seconds != 0) ::alarm(how.watchdog_seconds);
    int status = exit_status::failure;
    // An exception must not unwind into the child's copy of the caller's frames, so it becomes a
    // failure status.
    try {
      status = body();
    } catch (...) {
      status = exit_status::failure;
    }
    ::_exit(status);
  }
  // While the parent held a write end, its reads would never reach end of file and finish() would
  // block for ever.
  close_fd(out.write);
  close_fd(err.write);
  out_ = out.read;
  err_ = err.read;
  if (pid_ < 0) {
    // The destructor does not run when a constructor throws.
    close_outputs();
    throw std::runtime_error("child_process: cannot fork");
  }
}

child_process_t::child_process_t(child_process_t&& other) noexcept
    : pid_(other.pid_), out_(other.out_), err_(other.err_) {
  other.pid_ = -1;
  other.out_ = -1;
  other.err_ = -1;
}

child_process_t::~child_process_t() {
  if (pid_ > 0) (void)kill();
  close_outputs();
}

void child_process_t::close_outputs() noexcept {
  close_fd(out_);
  close_fd(err_);
}

child_result_t child_process_t::finish() {
  child_result_t result;
  while (out_ >= 0 || err_ >= 0) {
    // poll skips negative descriptors and sets their revents to 0, so a pipe already closed can
    // stay in the array.
    std::array<pollfd, 2> fds = {pollfd{out_, POLLIN, 0}, pollfd{err_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("child_process: poll failed");
    }
    // Tests for any event, since a hang-up may come without POLLIN; the read then finds the end
    // and closes the pipe.
    if (out_ >= 0 && fds[0].revents != 0) read_into(out_, result.out);
    if (err_ >= 0 && fds[1].revents != 0) read_into(err_, result.err);
  }
  result.status = wait();
  return result;
}

int child_process_t::wait() noexcept {
  close_outputs();
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      pid_ = -1;
      return -1;
    }
  }
  // Once reaped, the number may go to another process, so a later kill() must not signal it.
  pid_ = -1;
  return status_of(status);
}

int child_process_t::kill() noexcept {
  if (pid_ > 0) (void)::kill(pid_, SIGKILL);
  // A child that had already exited keeps its own status; one ended here gives 128 + 9 = 137.
  return wait();
}

child_result_t run_child(const std::function<int()>& body, const child_spec_t& how) {
  child_process_t child(body, how);
  return child.finish();
}

}  // namespace railroad::sim
