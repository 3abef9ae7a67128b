#pragma once
// Combined-output mode: runs a host program with one pipe as both its standard
// output and standard error, awaited on the caller's loop without blocking its
// thread. Done when the pipe has reached its end (every holder of the writing
// end, descendants included, closed it) and the child has been reaped.

#include <string>

#include "base/error.h"
#include "loop/event_loop.h"
#include "loop/task.h"
#include "runner/host_command.h"

struct RunOutput {
  std::string output;  // every byte captured, also when `err` is a failure
  Error err;
};

// `cmd` is taken by value: the run starts only when awaited.
Async<RunOutput> runCombined(EventLoop& loop, HostCommand cmd);
