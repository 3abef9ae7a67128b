#pragma once
// Strays: processes a run started that left its process group (a new session,
// a group of their own) and whose parent has gone. The service is its
// programs' subreaper (PR_SET_CHILD_SUBREAPER), so each such orphan becomes
// the service's child, below which it cannot re-parent anywhere else; a
// stray is a child of the service that no run owns. Ending them is safe from
// pid reuse: only the service can reap its children, and every end of a
// stray happens here, one sweep at a time, signalled through a pidfd.

#include <cstddef>
#include <mutex>

#include "runner/live_groups.h"

class Strays {
 public:
  explicit Strays(LiveGroups& groups) : groups_(groups) {}
  Strays(const Strays&) = delete;
  Strays& operator=(const Strays&) = delete;

  // SIGKILL to every live stray, and every ended one reaped; members of a
  // group that a run still owns are left to that run's end. Returns how many
  // children of the service no run owns were found: until a sweep finds none,
  // killed ones may still be ending, or orphans of them still coming. Safe
  // from any thread; one sweep at a time.
  size_t end();

 private:
  LiveGroups& groups_;
  std::mutex oneAtATime_;
};
