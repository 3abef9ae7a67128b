#pragma once
// Combined-output mode: runs a host program with one pipe as both its standard
// output and standard error, awaited on the caller's loop without blocking its
// thread. Done when the pipe has reached its end (every holder of the writing
// end, descendants included, closed it) and the child has been reaped; a child
// ended early (abandoned, or its output too large) is killed with its whole
// process group and still reaped.

#include <cstddef>
#include <string>

#include "base/error.h"
#include "loop/event_loop.h"
#include "loop/task.h"
#include "loop/timer.h"
#include "runner/host_command.h"

struct RunOutput {
  std::string output;  // every byte captured, also when `err` is a failure
  Error err;
};

struct RunLimits {
  size_t maxOutputBytes;  // past this: the group is killed, failure "output too large"
};

// `cmd` is taken by value: the run starts only when awaited. `abandon`, when
// given, is a Timer of the caller's on the same loop: when it expires (the
// client has gone, or the service is stopping), the child's process group is
// killed with SIGKILL, output reading stops, the child is reaped, and the
// outcome is the child's own status text ("signal: killed").
Async<RunOutput> runCombined(EventLoop& loop, HostCommand cmd, const RunLimits& limits,
                             Timer* abandon = nullptr);
