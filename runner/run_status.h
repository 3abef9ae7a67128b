#pragma once
// Status-only mode: runs a host program with its output and messages going to
// the null device and blocks until it has ended. For start-up, before any loop
// runs. Returns the outcome: empty on exit status 0, else the failure text.

#include "base/error.h"
#include "runner/host_command.h"

Error runStatusOnly(const HostCommand& cmd);
