#pragma once
// One accepted connection from start to close: read one request, choose and
// run its action, write one reply, close. The handler owns the descriptor and
// its connection slot and gives both back on every path. Nothing is logged.
// A failed allocation costs only this connection: the failure reply
// "out of memory" if nothing of another reply was sent yet, then the close.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "actions/output_budget.h"
#include "base/unique_fd.h"
#include "handler/connection_counts.h"
#include "handler/descriptor_closer.h"
#include "handler/request_budget.h"
#include "handler/run_gate.h"
#include "loop/event_loop.h"
#include "loop/task.h"
#include "runner/run_combined.h"

// What one client's request may take of the service, from its arrival to its reply.
struct RequestLimits {
  size_t maxBufferedBytes;            // past this: "request too large"
  std::chrono::milliseconds arrival;  // from accept to the complete request: "request timed out"
  RequestBudget& shared;              // spent: "too many large requests at once"
  RunGate& runs;  // host-program runs and unread reply bytes, per user and in all
  RunLimits run;  // what one host program may produce
  std::chrono::milliseconds replyTaken;  // for the peer to take the whole reply, else the close
  OutputBudget& outputs;  // replies made of output, in all: spent: "output too large"
  // Closes what clients send with their requests; a user past its share:
  // "too many descriptors passed for this user".
  DescriptorCloser& passed;
};

// `conn` is a connected, non-blocking, close-on-exec socket, the handler's
// from this call on (also when the call fails to allocate); `runner` is the
// loop's; `limits` outlives the handler.
DetachedTask handleConnection(EventLoop& loop, ChildRunner& runner, UniqueFd conn,
                              ConnectionSlot slot, const RequestLimits& limits);

// Answers a connection of `uid` refused at accept with the failure reply
// `text`, and closes it.
void refuseConnection(UniqueFd conn, uid_t uid, std::string_view text, DescriptorCloser& passed);
