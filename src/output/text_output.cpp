#include "output/text_output.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "concurrency/exit_status.hpp"
#include "concurrency/platform.hpp"

namespace railroad::output {
namespace {

// The line being gathered is the calling thread's, in its platform record.
static_assert(max_line == concurrency::thread_record_t::line_capacity);

std::atomic<line_sink_t> sink{&write_to_stdout};

}  // namespace

const concurrency::shared_variable_t standard_output{"standard output"};

namespace {

void append(concurrency::thread_record_t& self, std::string_view text) noexcept {
  // Checked in every build: an overlong line would overrun the buffer.
  if (text.size() > max_line - self.line_size) {
    static constexpr char message[] = "railroad: a line longer than its buffer\n";
    if (::write(STDERR_FILENO, message, sizeof message - 1) < 0) {
      // Nothing more can be said.
    }
    std::abort();
  }
  // Pieces are short: a loop of its own beats a call of memcpy.
  char* const to = self.line + self.line_size;
  for (std::size_t i = 0; i < text.size(); ++i) to[i] = text[i];
  self.line_size += text.size();
}

void write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return;  // best effort: this is the error path already
    }
  }
}

// One line at a time reaches standard output: a line's write, its retries
// after a short write, and, if it fails, the cutting back and the end of the
// process all happen under this lock. Otherwise the other writer's line could
// land between a line's short write and its retry, or its failure could end
// the process while this thread's part-line is still in the file. Only the
// train and the thread holding the printer ever wait for it.
std::mutex stdout_lock;

// Called with stdout_lock held, which it never gives back: no other line
// starts, and the failure is named once even if several writers fail.
[[noreturn]] void die_of_write_error(int error) noexcept {
  if (error != EPIPE) {
    // The reader going away is the normal end of `railroad | head`; every
    // other failure is named.
    static constexpr char prefix[] = "railroad: write error: ";
    char line[160];
    std::size_t n = sizeof prefix - 1;
    std::memcpy(line, prefix, n);
    const char* reason = ::strerrordesc_np(error);
    if (reason == nullptr) reason = "unknown error";
    for (; *reason != '\0' && n < sizeof line - 1; ++reason) line[n++] = *reason;
    line[n++] = '\n';
    write_all(STDERR_FILENO, line, n);
  }
  concurrency::end_process(concurrency::exit_status::failure);
}

// A file that fills up (disk full, size limit) may take part of a line and
// then nothing more: cut that part off again, so the table ends whole, and
// move the file offset back to the new end, where whoever shares the file
// (the shell's next command, say) writes next instead of past a hole.
void take_back(std::size_t written) noexcept {
  struct stat out {};
  if (written == 0 || ::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)) return;
  // Under stdout_lock nothing else of this process has moved the offset
  // since the part was written.
  const off_t end = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  const auto part = static_cast<off_t>(written);
  if (end < part || ::ftruncate(STDOUT_FILENO, end - part) != 0) return;
  (void)::lseek(STDOUT_FILENO, end - part, SEEK_SET);
}

}  // namespace

void write_text(std::string_view text) noexcept { append(concurrency::current_record(), text); }

void write_line(std::string_view text) noexcept {
  concurrency::thread_record_t& self = concurrency::current_record();
  append(self, text);
  append(self, "\n");
  const std::string_view line(self.line, self.line_size);
  self.line_size = 0;
  // Another thread may run before a line is written: a coarse step point
  // outside monitors, a fine one inside.
  concurrency::step_point(concurrency::step_kind_t::line);
  standard_output.written();
  sink.load(std::memory_order_relaxed)(line);
}

void write_part_to_stdout(std::string_view text) noexcept {
  standard_output.writing();
  write_to_stdout(text);
}

void discard_line() noexcept { concurrency::current_record().line_size = 0; }

void use_line_sink(line_sink_t s) noexcept { sink.store(s, std::memory_order_relaxed); }

void write_to_stdout(std::string_view line) noexcept {
  const std::lock_guard hold(stdout_lock);
  const char* data = line.data();
  std::size_t size = line.size();
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output was left non-blocking by whoever shares it: wait
      // until it takes more, as a blocking write would.
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      const int error = n == 0 ? EIO : errno;
      take_back(line.size() - size);
      die_of_write_error(error);
    }
  }
}

}  // namespace railroad::output
