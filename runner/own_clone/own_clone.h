#pragma once
// The runner's own clone, where it has one: the child gets what the C
// library's gets (runner/portable_spawn.h), but the spawning thread goes on
// before its exec, and with a large descriptor table the child takes only what
// it needs (runner/own_clone/hand_over.h). What it saves: bench/README.md.

#include <sys/types.h>

#include <atomic>
#include <optional>

#include "base/error.h"
#include "runner/own_clone/child_stack.h"
#include "runner/own_clone/child_start.h"
#include "runner/own_clone/hand_over.h"
#include "runner/portable_spawn.h"
#include "runner/runner_bounds.h"

struct RunnerShared;

// The clone's part of the process, shared by every loop.
struct OwnCloneShared {
  OwnCloneShared(const RunnerBounds& limits, KeptNullDevice& null)
      : handOver(limits.handOverSlots, limits.handOverFrom, null) {}

  HandOverSlots handOver;
  // Cleared for good the first time the kernel refuses the clone that clears
  // the child's handlers (runner/own_clone/child_start.h).
  std::atomic<bool> kernelClearsHandlers{true};
  // Set for good the first time the kernel, or a filter in front of it,
  // refuses this clone: from then on every child goes through the C library.
  // Set from the start where there is no such clone, or to measure that path.
  std::atomic<bool> refused{!kOwnClone};
};

// What the child reads until its exec, so it stays put until then.
struct OwnCloneChild {
  ChildPlan plan{};
  // The child runs on it until its exec, when the kernel clears its report.
  ChildStack stack;
};

// Clones `child` into `into`, on a stack from `spares` (one of its own when
// null), in a process group of its own listed in `shared.groups`, and returns
// its pid before its exec. Nothing when the kernel, or a filter in front of
// it, refuses this clone; a failure is the bare description of its cause.
std::optional<Result<pid_t>> cloneOwnChild(RunnerShared& shared, StackSpares* spares,
                                           const ChildSpec& child, OwnCloneChild& into);
