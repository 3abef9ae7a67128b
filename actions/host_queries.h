#pragma once
// The actions that answer by running a host program: the program's combined
// output becomes the reply's data on success; on failure the reply carries the
// runner's text and the output is dropped. Nothing from the request reaches them.

#include "actions/output_budget.h"
#include "loop/task.h"
#include "protocol/response.h"
#include "runner/run_combined.h"

// `runner`, `limits` and `abandon` are the run's, as runCombined takes them. The
// reply's memory is claimed through `claim`, which holds it until the reply goes.

// The host's regular login accounts: getent passwd, filtered by awk.
Async<Response> getUsers(ChildRunner& runner, const RunLimits& limits, Alarm* abandon,
                         OutputClaim& claim);

// The Samba server's state: smbstatus -f.
Async<Response> getSambaStatus(ChildRunner& runner, const RunLimits& limits, Alarm* abandon,
                               OutputClaim& claim);
