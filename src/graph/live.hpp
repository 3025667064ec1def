// railroad-graph on a live writer: `railroad | railroad-graph > live.svg`
// and Ctrl-C. SIGINT or SIGTERM ends the reading of standard input as if the
// table had ended there; the graph of what was read is drawn and written
// whole, and then the process ends by that signal, as `ping` prints its
// summary on Ctrl-C.
#pragma once

#include <istream>
#include <memory>

namespace railroad::graph {

// Standard input as a stream that comes to its end when SIGINT or SIGTERM
// arrives, at once even while a read waits for the writer. One per process:
// it takes the two signals' handlers for as long as it lives.
class signal_input_t {
 public:
  signal_input_t();
  ~signal_input_t();
  signal_input_t(const signal_input_t&) = delete;
  signal_input_t& operator=(const signal_input_t&) = delete;

  [[nodiscard]] std::istream& stream() noexcept;
  // The first signal caught, or 0.
  [[nodiscard]] int signal() const noexcept;

 private:
  class buffer_t;
  std::unique_ptr<buffer_t> buffer_;
  std::unique_ptr<std::istream> stream_;
};

// The whole tool: run() on standard input, standard output and standard
// error; once the graph is written, a caught signal ends the process by that
// signal (run_live does not return then).
[[nodiscard]] int run_live(int argc, const char* const* argv);

}  // namespace railroad::graph
