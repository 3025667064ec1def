#include "support/thread_probe.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

namespace railroad::testing {

pid_t this_thread_id() noexcept { return ::gettid(); }

bool blocked_in(pid_t tid, long syscall_number) {
  // The first field is the number of the system call the thread is in, or
  // "running"; the state in stat tells whether it sleeps there.
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(syscall >> first) || first != std::to_string(syscall_number)) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');  // the name may hold spaces
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace railroad::testing
