#pragma once
// What every loop's runner shares, since it is the process's: the budget of
// enlarged output pipes, the children's environment, the hand-over slots and
// the kept null device, what the kernel has shown it offers, the descriptor
// limit children get, the process groups of the programs running and their
// strays. Made once by whoever makes the loops, before any of them runs; every
// part is safe to use from any loop's thread.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "base/shared_budget.h"
#include "runner/environment.h"
#include "runner/live_groups.h"
#include "runner/own_clone/child_start.h"
#include "runner/own_clone/hand_over.h"
#include "runner/runner_bounds.h"
#include "runner/strays.h"

struct RunnerShared {
  explicit RunnerShared(const RunnerBounds& limits)
      : bounds(limits),
        handOver(limits.handOverSlots, limits.handOverFrom),
        largePipes(static_cast<size_t>(limits.largePipesAtOnce)),
        childEnvironment(environ) {}
  RunnerShared(const RunnerShared&) = delete;
  RunnerShared& operator=(const RunnerShared&) = delete;

  const RunnerBounds bounds;
  HandOverSlots handOver;
  SharedBudget largePipes;  // enlarged output pipes at once
  // Taken from the process's environment when this is made.
  const ChildEnvironment childEnvironment;
  // Cleared for good the first time the kernel refuses the clone that clears
  // the child's handlers (runner/own_clone/child_start.h).
  std::atomic<bool> kernelClearsHandlers{true};
  // Set for good the first time the kernel, or a filter in front of it,
  // refuses our own clone (an emulator, a sandbox): from then on every child
  // is started through the C library (runner/portable_spawn.h). Set from the
  // start where there is no such clone, or to measure and test that path.
  std::atomic<bool> ownCloneRefused{!kOwnClone};
  // The descriptor limit children get in place of the service's own: the one
  // it was started with, before it raised its soft limit for its connections,
  // since programs that use select() cannot take descriptors beyond 1023.
  // None: they keep the service's. Set before any loop runs.
  std::optional<rlimit> childDescriptorLimit;
  // Every child from its clone until it is reaped.
  LiveGroups groups;
  // What left those groups and came back to the service.
  Strays strays{groups};
};
