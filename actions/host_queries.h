#pragma once
// The actions that answer by running a host program, with the encoded reply:
// the program's combined output becomes the reply's data on success; on
// failure the reply carries the runner's text and the output is dropped.
// Nothing from the request reaches them.

#include <string>

#include "base/claim.h"
#include "base/shared_budget.h"
#include "loop/task.h"
#include "runner/run_combined.h"

// `runner`, `limits` and `abandon` are the run's, as CombinedRun takes them. The
// reply's memory is claimed through `claim`, which holds it until the reply
// goes, from the budget all replies made of output share: each run's output is
// bounded on its own, but enough runs at once could take more than the host
// (or the service's unit) allows, and the kernel would end the service instead
// of a run failing.

// The host's regular login accounts: getent passwd, filtered by awk.
Async<std::string> getUsers(ChildRunner& runner, const RunLimits& limits, Alarm* abandon,
                            Claim<SharedBudget>& claim);

// The Samba server's state: smbstatus -f.
Async<std::string> getSambaStatus(ChildRunner& runner, const RunLimits& limits, Alarm* abandon,
                                  Claim<SharedBudget>& claim);
