// railroad_process_t: a program run by a test under conditions the test sets
// up: where standard output goes (a pipe the test reads, possibly shrunk,
// pre-filled or non-blocking; /dev/full; a file under a size limit; nowhere),
// which signals it starts with ignored, and standard error on a pipe the test
// reads. Every wait is bounded by a deadline, a guard against hanging and not
// a measure of time; the process is killed when the test is done with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace railroad::testing {

using deadline_t = std::chrono::steady_clock::time_point;

inline deadline_t after(std::chrono::milliseconds span) {
  return std::chrono::steady_clock::now() + span;
}

enum class output_to_t { pipe, dev_full, closed, file };

struct launch_t {
  output_to_t output = output_to_t::pipe;
  int pipe_size = 0;                       // F_SETPIPE_SZ of the output pipe, if not 0
  std::string prefill;                     // put into the output pipe before the program starts
  bool nonblocking = false;                // O_NONBLOCK on the program's end of the pipe
  std::string file;                        // for output_to_t::file
  rlim_t file_size_limit = RLIM_INFINITY;  // with SIGXFSZ ignored when limited
  std::vector<int> ignored_signals;        // every other signal starts at its default
};

class railroad_process_t {
 public:
  railroad_process_t(const char* path, const launch_t& how) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    if (how.output == output_to_t::pipe) {
      if (::pipe2(out, O_CLOEXEC) != 0) return;
      if (how.pipe_size != 0 && ::fcntl(out[1], F_SETPIPE_SZ, how.pipe_size) < 0) return;
      pipe_size_ = ::fcntl(out[1], F_GETPIPE_SZ);
      for (std::size_t done = 0; done < how.prefill.size();) {
        const ssize_t n = ::write(out[1], how.prefill.data() + done, how.prefill.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
      if (how.nonblocking) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
    }
    // Everything the child needs is ready before fork: after it, in a process
    // with threads, only async-signal-safe calls.
    const char* const file = how.output == output_to_t::dev_full ? "/dev/full" : how.file.c_str();
    std::vector<int> ignored = how.ignored_signals;
    if (how.file_size_limit != RLIM_INFINITY) ignored.push_back(SIGXFSZ);
    const rlimit limit{how.file_size_limit, how.file_size_limit};
    const pid_t test = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
      // A process group of its own, whose parent is the test: it is never
      // orphaned while the test runs, so a stopped program is not sent SIGHUP
      // when some other process of the test's group ends. It dies with the test.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != test) ::_exit(125);
      struct sigaction action {};
      for (int sig = 1; sig < NSIG; ++sig) {
        action.sa_handler = SIG_DFL;
        for (const int s : ignored) {
          if (s == sig) action.sa_handler = SIG_IGN;
        }
        ::sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
      }
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      switch (how.output) {
        case output_to_t::pipe:
          ::dup2(out[1], STDOUT_FILENO);
          break;
        case output_to_t::dev_full:
        case output_to_t::file: {
          const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) ::_exit(126);
          ::dup2(fd, STDOUT_FILENO);
          break;
        }
        case output_to_t::closed:
          ::close(STDOUT_FILENO);
          break;
      }
      ::dup2(err[1], STDERR_FILENO);
      if (how.file_size_limit != RLIM_INFINITY) ::setrlimit(RLIMIT_FSIZE, &limit);
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (out[1] >= 0) ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  railroad_process_t(const railroad_process_t&) = delete;
  railroad_process_t& operator=(const railroad_process_t&) = delete;
  ~railroad_process_t() {
    kill();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] int pipe_size() const { return pipe_size_; }

  // The next whole line of standard output, end of line included; nothing at
  // the end of the output or once `limit` has passed.
  std::optional<std::string> next_line(deadline_t limit) {
    for (;;) {
      if (const auto eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol + 1);
        buffer_.erase(0, eol + 1);
        return line;
      }
      if (!fill(limit)) return std::nullopt;
    }
  }

  // Exactly `n` bytes of standard output, or fewer at the end or the limit.
  std::string next_bytes(std::size_t n, deadline_t limit) {
    while (buffer_.size() < n && fill(limit)) {
    }
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, bytes.size());
    return bytes;
  }

  // The rest of standard output, up to its end (or the limit).
  std::string rest(deadline_t limit) {
    while (fill(limit)) {
    }
    return std::exchange(buffer_, std::string());
  }

  // Bytes written by the program and still in the pipe, not yet read.
  [[nodiscard]] int unread() const {
    int n = -1;
    ::ioctl(out_, FIONREAD, &n);
    return n;
  }

  // The reader of standard output goes away.
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    buffer_.clear();
  }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits until the process has stopped (after SIGSTOP); false at the limit or
  // if it has ended instead.
  bool wait_stopped(deadline_t limit) {
    while (pid_ > 0 && !status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
      if (r == pid_ && WIFSTOPPED(status)) return true;
      if (r == pid_) status_ = status;
      if (r != 0 || std::chrono::steady_clock::now() >= limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The wait status once the process has ended; nothing at the limit.
  std::optional<int> wait_end(deadline_t limit) {
    while (pid_ > 0 && !status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
      } else if (r != 0 || std::chrono::steady_clock::now() >= limit) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return status_;
  }

  [[nodiscard]] bool running() {
    return pid_ > 0 && !status_ && !wait_end(std::chrono::steady_clock::now());
  }

  // How the process stands, for failure messages.
  std::string state() {
    if (running()) return "still running";
    if (!status_) return "not started";
    if (WIFEXITED(*status_)) return "exited with status " + std::to_string(WEXITSTATUS(*status_));
    if (WIFSIGNALED(*status_)) return std::string("killed by ") + ::strsignal(WTERMSIG(*status_));
    return "ended";
  }

  // All of standard error; call once the process has ended.
  std::string error_text(deadline_t limit) {
    std::string text;
    while (err_ >= 0) {
      if (!read_some(err_, text, limit)) break;
    }
    return text;
  }

  void kill() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
  }

 private:
  bool fill(deadline_t limit) { return out_ >= 0 && read_some(out_, buffer_, limit); }

  // Appends what `fd` has to `to`; false at its end or once `limit` has passed.
  static bool read_some(int fd, std::string& to, deadline_t limit) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      to.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pipe_size_ = 0;
  std::optional<int> status_;
  std::string buffer_;
};

}  // namespace railroad::testing
