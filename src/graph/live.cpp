/*
 * Turns SIGINT and SIGTERM into an ordinary end of input. The handler records the signal in
 * `caught` and writes a byte to `signal_pipe`; the stream buffer polls that pipe beside standard
 * input and reports end of file once `caught` is set. `run_live` lets `run` finish on that stream,
 * then destroys it and raises the signal again under its default action.
 */
#include "graph/live.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>

#include "graph/train_graph.hpp"

namespace railroad::graph {
namespace {

constexpr std::array<int, 2> stopping = {SIGINT, SIGTERM};

std::array<int, 2> signal_pipe = {-1, -1};
volatile std::sig_atomic_t caught = 0;

// Keeps to a flag, write(2) and a restored errno, since it may interrupt any code. The pipe does
// not block, so a full one cannot hang the handler.
extern "C" void on_signal(int signal) {
  const int saved = errno;
  if (caught == 0) caught = signal;
  const char byte = 1;
  const ssize_t n = ::write(signal_pipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

[[noreturn]] void die_of(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  std::raise(signal);
  // Reached only if the raise did not end the process, as when the signal is blocked; SIGINT (2)
  // then gives status 130.
  std::_Exit(128 + signal);
}

}  // namespace

// Reads standard input with read(2), waiting in poll(2) on it and on the
// signal pipe, so that a signal ends a read that waits for the writer.
class signal_input_t::buffer_t final : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      // A signal landing between this test and the poll is not lost: its byte stays in the pipe,
      // so the poll returns at once.
      if (caught != 0) return traits_type::eof();
      std::array<pollfd, 2> fds = {{{STDIN_FILENO, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll: " + std::generic_category().message(errno));
      }
      if (caught != 0) return traits_type::eof();
      const ssize_t n = ::read(STDIN_FILENO, chunk_.data(), chunk_.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw std::runtime_error("reading standard input: " +
                                 std::generic_category().message(errno));
      }
      if (n == 0) return traits_type::eof();
      setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  std::array<char, 1 << 16> chunk_{};
};

signal_input_t::signal_input_t()
    : buffer_(std::make_unique<buffer_t>()),
      stream_(std::make_unique<std::istream>(buffer_.get())) {
  // The pipe must exist before the handlers that write to it are installed.
  if (::pipe2(signal_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("cannot make a pipe for signals");
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal wakes the poll
  for (const int s : stopping) sigaction(s, &action, nullptr);
}

signal_input_t::~signal_input_t() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Handlers go first, so none can write to a closed descriptor.
  for (const int s : stopping) sigaction(s, &action, nullptr);
  for (int& end : signal_pipe) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

std::istream& signal_input_t::stream() noexcept { return *stream_; }

int signal_input_t::signal() const noexcept { return caught; }

int run_live(int argc, const char* const* argv) {
  int status = 0;
  int signal = 0;
  {
    signal_input_t input;
    status = run(argc, argv, input.stream(), std::cout, std::cerr);
    signal = input.signal();
  }
  if (signal != 0) die_of(signal);
  return status;
}

}  // namespace railroad::graph
