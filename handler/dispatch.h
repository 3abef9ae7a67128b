#pragma once
// Chooses the action by the whole text of the request's Action, byte for byte,
// and lets it fill the reply. An unknown action leaves the reply empty.

#include "loop/event_loop.h"
#include "loop/task.h"
#include "protocol/command.h"
#include "protocol/response.h"
#include "runner/run_combined.h"

// `limits` and `abandon` go to the host-program runs, as runCombined takes them.
Async<Response> dispatch(EventLoop& loop, const Command& cmd, const RunLimits& limits,
                         Timer* abandon = nullptr);
