// write_to_stderr: the one line a failing process says before it ends,
// written without allocating or locking, so that any thread can say it at any
// point, a monitor's lock held or not.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace railroad::concurrency {

// Writes `size` bytes of `text` to standard error, again after EINTR and after
// a short write; gives up quietly on any other failure, as the caller is about
// to end the process anyway. Blocks while standard error does not take them.
inline void write_to_stderr(const char* text, std::size_t size) noexcept {
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(STDERR_FILENO, text + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace railroad::concurrency
