#pragma once
// Combined-output mode: runs a host program with one pipe as both its standard
// output and standard error, awaited on the caller's loop without blocking its
// thread. Done when the pipe has reached its end (every holder of the writing
// end, descendants included, closed it) and the child has been reaped.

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
  size_t maxOutputBytes;  // past this: the child is killed, failure "output too large"
};

// `cmd` is taken by value: the run starts only when awaited. `abandon`, when
// given, is a timer of the caller's on the same loop: when it expires (the
// client has gone, or the service is stopping), the child is killed and
// reaped, and the outcome is its own status text ("signal: killed").
Async<RunOutput> runCombined(EventLoop& loop, HostCommand cmd, const RunLimits& limits,
                             Timer* abandon = nullptr);
