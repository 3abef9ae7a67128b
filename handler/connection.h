#pragma once
// One accepted connection from start to close: read one request, choose and
// run its action, write one reply, close. The handler owns the descriptor and
// its connection slot and gives both back on every path. Nothing is logged.
// A failed allocation costs only this connection: the failure reply
// "out of memory" if nothing of another reply was sent yet, then the close.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/shared_budget.h"
#include "base/unique_fd.h"
#include "handler/connection_counts.h"
#include "handler/descriptor_closer.h"
#include "handler/read_buffers.h"
#include "handler/request_budget.h"
#include "handler/run_gate.h"
#include "handler/shared_run.h"
#include "handler/stop.h"
#include "loop/event_loop.h"
#include "loop/task.h"
#include "runner/run_combined.h"

// What one client's request may take of the service, from its arrival to its reply.
struct RequestLimits {
  size_t maxBufferedBytes;            // past this: "request too large"
  uint32_t maxNesting;                // objects and arrays: "exceeded max depth"
  size_t readBufferBytes;             // each loop's `ReadBuffers` are of this size
  size_t freeBufferedBytes;           // beyond this much, bytes come from `shared`
  std::chrono::milliseconds arrival;  // from accept to the complete request: "request timed out"
  SharedBudget& shared;               // spent: "too many large requests at once"
  RunGate& runs;  // host-program runs and unread reply bytes, per user and in all
  RunLimits run;  // what one host program may produce
  std::chrono::milliseconds replyTaken;  // for the peer to take the whole reply, else the close
  SharedBudget& outputs;  // replies made of output, in all: spent: "output too large"
  // Closes what clients send with their requests; a user past its share:
  // "too many descriptors passed for this user".
  DescriptorCloser& passed;
  SharedRuns& sharedRuns;  // each program's runs, shared by the requests waiting for them
};

// What every connection of the service is served with; it outlives them.
struct Serving {
  std::string_view address;  // the socket served, as the texts that name it say
  const RequestLimits& limits;
  Stop& stop;
};

// What the connections of one loop are served with, made beside the loop; it
// outlives them.
struct LoopServing {
  ChildRunner& runner;   // their host-program runs
  ReadBuffers& buffers;  // each read of their requests goes through these
};

// `conn` is a connected, non-blocking, close-on-exec socket, the handler's
// from this call on (also when the call fails to allocate); `ofLoop` is
// `loop`'s.
void handleConnection(EventLoop& loop, const LoopServing& ofLoop, UniqueFd conn,
                      ConnectionSlot slot, const Serving& serving);

// Answers a connection of `uid` refused at accept with the failure reply
// `text`, and closes it, reading first (through the loop's `buffers`) what has
// arrived of its request, so that the close does not reset it.
void refuseConnection(UniqueFd conn, uid_t uid, std::string_view text, const RequestLimits& limits,
                      ReadBuffers& buffers);
