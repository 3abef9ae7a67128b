#pragma once
// Test-only helpers of the runner's tests, beside the shared ones.

#include <sys/wait.h>

#include <cerrno>

#include "base/test_support.h"

// Every child this process started has been reaped.
inline bool noChildLeft() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}
