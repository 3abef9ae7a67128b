#include "runner/leftover_children.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "loop/alarm.h"

namespace {

// True once nothing of the child is left to reap: reaped now, or already (ECHILD).
bool nothingToReap(LiveGroups& groups, pid_t pid, int options) {
  int status = 0;
  return groups.reap(pid, status, options) != 0;
}

bool childLeft(const ChildStack& stack) {
  return __atomic_load_n(&stack.report().running, __ATOMIC_ACQUIRE) == 0;
}

}  // namespace

LeftoverChildren::~LeftoverChildren() {
  sweeper_.reset();
  for (pid_t pid : children_) nothingToReap(groups_, pid, 0);
  children_.clear();
  std::erase_if(stacks_, childLeft);
  for (ChildStack& stack : stacks_) stack.keepMapped();
}

void LeftoverChildren::leaveStack(ChildStack stack) {
  stacks_.push_back(std::move(stack));
  sweepSoon();
}

void LeftoverChildren::leaveUnreaped(pid_t pid) {
  children_.push_back(pid);
  sweepSoon();
}

void LeftoverChildren::leaveStrays() {
  straysLeft_ = true;
  sweepSoon();
}

void LeftoverChildren::sweep() {
  std::erase_if(stacks_, childLeft);
  std::erase_if(children_, [this](pid_t pid) { return nothingToReap(groups_, pid, WNOHANG); });
}

void LeftoverChildren::sweepSoon() {
  if (sweeper_.running()) return;
  // Called from destructors: without memory for the sweep's frame, the next
  // spawn and the end still sweep.
  try {
    sweeper_ = sweepWhileLeft();
  } catch (const std::bad_alloc&) {
    return;
  }
}

OwnedTask LeftoverChildren::sweepWhileLeft() {
  while (count() > 0 || straysLeft_) {
    co_await sleepFor(loop_, sweepEvery_);
    sweep();
    // Only here, not at each spawn: one look at /proc serves every run ended meanwhile.
    if (straysLeft_) straysLeft_ = strays_.end() > 0;
  }
}
