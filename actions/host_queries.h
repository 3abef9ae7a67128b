#pragma once
// The actions that answer by running a host program: the program's combined
// output becomes the reply's data on success; on failure the reply carries the
// runner's text and the output is dropped. Nothing from the request reaches them.

#include "actions/output_budget.h"
#include "loop/event_loop.h"
#include "loop/task.h"
#include "protocol/response.h"
#include "runner/run_combined.h"

// `limits` and `abandon` are the run's, as runCombined takes them. The reply's
// memory is claimed through `claim`, which holds it until the reply goes.

// The host's regular login accounts: getent passwd, filtered by awk.
Async<Response> getUsers(EventLoop& loop, const RunLimits& limits, Timer* abandon,
                         OutputClaim& claim);

// The Samba server's state: smbstatus -f.
Async<Response> getSambaStatus(EventLoop& loop, const RunLimits& limits, Timer* abandon,
                               OutputClaim& claim);

Response responseFromRun(RunOutput run);
