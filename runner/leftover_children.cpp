#include "runner/leftover_children.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace {

// Bounded by the runs this thread had at once: each leaves at most one of each.
// A child that dumps core before its exec leaves `running` set, and so its
// stack here, for good: memory it may have been running on is never reused.
thread_local std::vector<ChildStack> leftStacks;
thread_local std::vector<pid_t> leftChildren;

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

void leaveStack(ChildStack stack) {
  leftStacks.push_back(std::move(stack));
}

void leaveUnreaped(pid_t pid) {
  leftChildren.push_back(pid);
}

void sweepLeftovers() {
  std::erase_if(leftStacks, [](const ChildStack& stack) {
    return __atomic_load_n(&stack.report().running, __ATOMIC_ACQUIRE) == 0;
  });
  std::erase_if(leftChildren, reaped);
}

size_t leftoverCount() {
  return leftStacks.size() + leftChildren.size();
}
