/*
 * Joins each message line in a fixed stack buffer and hands it to standard error in one call;
 * print(), refuse() and die() report through say() and differ in what follows it: a returned
 * status, a usage line or the end of the process.
 */
#include "tool/messages.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "concurrency/exit_status.hpp"
#include "concurrency/write_stderr.hpp"

namespace railroad::tool {
namespace {

namespace exit_status = concurrency::exit_status;

// Appends `text` to `line` at `size`, as much as fits before the line feed.
void append(std::array<char, 1024>& line, std::size_t& size, std::string_view text) noexcept {
  // One byte stays reserved for the line feed: with 1000 bytes used, at most 1024 - 1 - 1000 = 23
  // more are copied, and with 1023 used, none.
  const std::size_t n = std::min(text.size(), line.size() - 1 - size);
  std::memcpy(line.data() + size, text.data(), n);
  size += n;
}

}  // namespace

int print(std::string_view program, std::string_view text) noexcept {
  // The flush belongs to the test, since fwrite can accept text into the buffer that then fails to
  // be written.
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return exit_status::success;
  }
  std::array<char, 160> message{};
  std::snprintf(message.data(), message.size(), "write error: %s", ::strerrordesc_np(errno));
  say(program, message.data());
  return exit_status::failure;
}

void say(std::string_view program, std::string_view message) noexcept {
  std::array<char, 1024> line{};
  std::size_t size = 0;
  append(line, size, program);
  append(line, size, ": ");
  append(line, size, message);
  line[size++] = '\n';
  concurrency::write_to_stderr(line.data(), size);
}

int refuse(std::string_view program, std::string_view message, std::string_view usage) noexcept {
  say(program, message);
  concurrency::write_to_stderr(usage.data(), usage.size());
  return exit_status::usage;
}

void die(std::string_view program, std::string_view message, int status) noexcept {
  say(program, message);
  ::_exit(status);
}

}  // namespace railroad::tool
