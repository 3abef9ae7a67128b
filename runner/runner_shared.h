#pragma once
// What every loop's runner shares, since it is the process's: bounds, budgets,
// the children's environment and descriptor limit, the live process groups
// and their strays, and the own clone's part. Made once before any loop runs;
// every part is safe to use from any loop's thread.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/shared_budget.h"
#include "runner/environment.h"
#include "runner/live_groups.h"
#include "runner/null_device.h"
#include "runner/own_clone/own_clone.h"
#include "runner/runner_bounds.h"
#include "runner/strays.h"

struct RunnerShared {
  explicit RunnerShared(const RunnerBounds& limits)
      : bounds(limits),
        ownClone(limits, nullDevice),
        largePipes(static_cast<size_t>(limits.largePipesAtOnce)),
        childEnvironment(environ) {}
  RunnerShared(const RunnerShared&) = delete;
  RunnerShared& operator=(const RunnerShared&) = delete;

  const RunnerBounds bounds;
  KeptNullDevice nullDevice;  // before the clone's part, which fills its slots with it
  OwnCloneShared ownClone;
  SharedBudget largePipes;  // enlarged output pipes at once
  // Taken from the process's environment when this is made.
  const ChildEnvironment childEnvironment;
  // The descriptor limit children get in place of the service's own: the one
  // it was started with, before it raised its soft limit for its connections,
  // since programs that use select() cannot take descriptors beyond 1023.
  // None: they keep the service's. Set before any loop runs.
  std::optional<rlimit> childDescriptorLimit;
  // Every child from its clone until it is reaped.
  LiveGroups groups;
  // What left those groups and came back to the service.
  Strays strays{groups};
  // Every loop's children under way (ChildRunner::childrenUnderWay), together.
  std::atomic<uint32_t> childrenUnderWay{0};
};
