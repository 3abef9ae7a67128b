#pragma once
// Chooses the action by the whole text of the request's Action, byte for byte,
// and returns its encoded reply. An unknown action gets the empty reply. An
// action that runs a host program first waits for a run slot of its user,
// then shares its program's run with the requests that wait for the same.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/claim.h"
#include "base/shared_budget.h"
#include "handler/run_gate.h"
#include "handler/shared_run.h"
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
  SharedRuns& shared;
  Stop& stop;
  uid_t uid;
  Watch& connection;  // the client's socket
  // Expired once the client has gone entirely while it waits for a slot; once
  // it leads a run, when the run's last reader has gone; or at the stop.
  Alarm& abandon;
  const RunLimits& limits;
  SharedBudget& outputs;  // a reply made of output holds its memory here until sent
};

// An encoded reply: its own bytes, or a shared run's, sent by other connections too.
struct Reply {
  std::string own;
  SharedReplyRef shared;
  std::string_view bytes() const { return shared ? std::string_view(shared->bytes) : own; }
};

// No reply (nullopt) when the client went before its answer was made.
Async<std::optional<Reply>> dispatch(EventLoop& loop, const Command& cmd, const HostRun& run);
