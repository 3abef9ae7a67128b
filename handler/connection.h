#pragma once
// One accepted connection from start to close: read one request, choose and
// run its action, write one reply, close. The handler owns the descriptor and
// its connection slot and gives both back on every path. Nothing is logged.

#include <chrono>
#include <cstddef>
#include <limits>
#include <string_view>

#include "handler/connection_counts.h"
#include "handler/request_budget.h"
#include "loop/event_loop.h"
#include "loop/task.h"
#include "runner/run_combined.h"

// What one client may ask of the service while its request arrives.
struct RequestLimits {
  size_t maxBufferedBytes;            // past this: "request too large"
  std::chrono::milliseconds arrival;  // from accept to the complete request: "request timed out"
  RequestBudget& shared;              // spent: "too many large requests at once"
  // For the host-program runs; service/ sets the bound, tests may leave it open.
  RunLimits run{std::numeric_limits<size_t>::max()};
};

// `fd` is a connected, non-blocking, close-on-exec socket; `limits` outlives the handler.
DetachedTask handleConnection(EventLoop& loop, int fd, ConnectionSlot slot,
                              const RequestLimits& limits);

// Answers a connection refused at accept with the failure reply `text`, and closes it.
void refuseConnection(int fd, std::string_view text);
