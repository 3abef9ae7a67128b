#pragma once
// Combined-output mode: runs a host program with one pipe as both its standard
// output and standard error, awaited on the caller's loop without blocking its
// thread. Done when the pipe has reached its end (every holder of the writing
// end, descendants included, closed it) and the child has been reaped; a child
// ended early (abandoned, or its output too large) is killed with its whole
// process group and still reaped.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "loop/alarm.h"
#include "loop/task.h"
#include "runner/child_runner.h"
#include "runner/host_command.h"

struct RunLimits {
  size_t maxOutputBytes;  // past this: the group is killed, failure "output too large"
};

// Takes the output piece by piece as it arrives, so that a caller can turn it
// into its reply while the program runs. Returning false ends the run as at
// the output bound: the group is killed and the failure is "output too large".
using OutputSink = std::function<bool(std::string_view)>;

// Runs on `runner`'s loop and returns the run's outcome, the output having gone
// to `sink`, which must outlive the run; the bound counts the bytes it was
// given. `cmd` is taken by value: the run starts only when awaited. `abandon`,
// when given, is an Alarm of the caller's on that loop: when it expires (the
// client has gone, or the service is stopping), the child's process group is
// killed with SIGKILL, output reading stops, the child is reaped, and the
// outcome is the child's own status text ("signal: killed").
Async<Error> runCombined(ChildRunner& runner, HostCommand cmd, const RunLimits& limits,
                         const OutputSink& sink, Alarm* abandon = nullptr);
