#pragma once
// Status-only mode: runs a host program with its output and messages going to
// the null device and blocks until it has ended. For start-up, before any loop
// runs, so it needs no loop's runner: only the process's shared part. Returns
// the outcome: empty on exit status 0, else the failure text.

#include "base/error.h"
#include "runner/host_command.h"
#include "runner/runner_shared.h"

Error runStatusOnly(RunnerShared& shared, const HostCommand& cmd);
