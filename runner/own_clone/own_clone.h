#pragma once
// The runner's own clone, where it has one (runner/own_clone/child_start.h):
// the child shares the service's memory until its exec, as by vfork, but the
// spawning thread goes on meanwhile; the kernel puts the child's handled
// signals back to their defaults at its birth; and with a large descriptor
// table the child takes only what it needs (runner/own_clone/hand_over.h).
// Its child gets what the C library's gets (runner/portable_spawn.h); what it
// saves is measured in bench/README.md.

#include <sys/types.h>

#include <optional>

#include "base/error.h"
#include "runner/own_clone/child_stack.h"
#include "runner/own_clone/child_start.h"
#include "runner/portable_spawn.h"

struct RunnerShared;

struct OwnCloned {
  pid_t pid = -1;
  // The child runs on it until its exec, when the kernel clears its report.
  ChildStack stack;
};

// Clones `child` on a stack from `spares` (one of its own when null), in a
// process group of its own listed in `shared.groups`, and returns before its
// exec. `plan` is made from `child` here and read by the child until its
// exec, so it stays put until then. Nothing when the kernel, or a filter in
// front of it, refuses this clone; a failure is the bare description of its
// cause.
std::optional<Result<OwnCloned>> cloneOwnChild(RunnerShared& shared, StackSpares* spares,
                                               const ChildSpec& child, ChildPlan& plan);
