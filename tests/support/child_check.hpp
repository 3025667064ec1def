// CHILD_CHECK: a check for code that runs in a child process, where
// GoogleTest's assertions would report to nobody: a failed check says where
// on standard error and ends the child's body with status 1, for the parent
// to expect 0.
#pragma once

#include <cstdio>

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): it names the failing line and returns
#define CHILD_CHECK(condition)                                             \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      return 1;                                                            \
    }                                                                      \
  } while (false)
