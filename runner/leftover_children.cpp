#include "runner/leftover_children.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace {

struct LeftStack {
  ChildStack stack;
  UniqueFd report;
};

// Bounded by the runs this thread had at once: each leaves at most one of each.
thread_local std::vector<LeftStack> leftStacks;
thread_local std::vector<pid_t> leftChildren;

// True once the status pipe has reached its end: the child no longer runs on
// its stack. A pipe that fails otherwise keeps the stack out of use for good.
bool reportEnded(int fd) {
  char discard[sizeof(int)];
  for (;;) {
    const ssize_t n = read(fd, discard, sizeof discard);
    if (n == 0) return true;
    if (n > 0 || errno == EINTR) continue;
    return false;
  }
}

bool reaped(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // ECHILD: someone else reaped it; nothing is left to wait for.
  return got != 0;
}

}  // namespace

void leaveStack(ChildStack stack, UniqueFd report) {
  leftStacks.push_back({std::move(stack), std::move(report)});
}

void leaveUnreaped(pid_t pid) {
  leftChildren.push_back(pid);
}

void sweepLeftovers() {
  std::erase_if(leftStacks, [](LeftStack& left) {
    if (reportEnded(left.report.get())) return true;
    if (errno == EAGAIN) return false;
    left.stack.forget();
    return true;
  });
  std::erase_if(leftChildren, reaped);
}

size_t leftoverCount() {
  return leftStacks.size() + leftChildren.size();
}
