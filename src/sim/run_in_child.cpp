#include "sim/run_in_child.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "concurrency/exit_status.hpp"
#include "concurrency/platform.hpp"
#include "startup.hpp"

namespace railroad::sim {
namespace {

[[noreturn]] void run_child(const run_options_t& options, int out, int err) {
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    ::_exit(concurrency::exit_status::child_setup);
  }
  if (out != STDOUT_FILENO) ::close(out);
  if (err != STDERR_FILENO) ::close(err);
  if (options.watchdog_seconds != 0) ::alarm(options.watchdog_seconds);
  // The child's platform lives as long as the child; constructed here only.
  static sim_platform_t platform(sim_options_t{.length = options.length,
                                               .seed = options.seed,
                                               .at_end = options.at_end,
                                               .observer = options.observer,
                                               .fine_steps = options.fine_steps});
  auto body = [&options] {
    if (options.before) options.before();
    if (options.body) {
      options.body();
    } else {
      start_up();
    }
  };
  // Where the run left the system's threads, they stay: the child just ends.
  ::_exit(platform.run(body).status);
}

void read_into(int fd, std::string& to, bool& open) {
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    to.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

run_result_t run_in_child(const run_options_t& options) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(out[0]);
    ::close(err[0]);
    run_child(options, out[1], err[1]);
  }
  ::close(out[1]);
  ::close(err[1]);
  run_result_t result;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (out_open && fds[0].revents != 0) read_into(out[0], result.out, out_open);
    if (err_open && fds[1].revents != 0) read_into(err[0], result.err, err_open);
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) std::abort();
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

run_result_t run_system(double seconds, std::uint64_t seed) {
  run_options_t options;
  options.length = time_span_t::from_nanoseconds(std::llround(seconds * 1e9));
  options.seed = seed;
  return run_in_child(options);
}

}  // namespace railroad::sim
