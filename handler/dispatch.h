#pragma once
// Chooses the action by the whole text of the request's Action, byte for byte,
// and returns its encoded reply. An unknown action gets the empty reply. An
// action that runs a host program first waits for a run slot of its user.

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/claim.h"
#include "base/shared_budget.h"
#include "handler/run_gate.h"
#include "loop/alarm.h"
#include "loop/event_loop.h"
#include "loop/task.h"
#include "loop/watch.h"
#include "protocol/command.h"
#include "runner/run_combined.h"

// What a host-program run of one connection needs.
struct HostRun {
  ChildRunner& runner;  // of the connection's loop
  RunGate& gate;
  Stop& stop;
  uid_t uid;
  Watch& connection;  // the client's socket
  Alarm& abandon;  // expired once the client has gone entirely, or at the stop's end (the run links
                   // it)
  const RunLimits& limits;
  Claim<SharedBudget>& reply;  // the reply's memory, held until it has been sent
};

// No reply (nullopt) when the client went while its request waited for a slot.
Async<std::optional<std::string>> dispatch(EventLoop& loop, const Command& cmd, const HostRun& run);
