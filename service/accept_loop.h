#pragma once
// One loop's accepting task: it takes connections from the shared listening
// socket until the stop begins, and starts a handler on this loop for each;
// then it ends, tells the stop so, and leaves the listener open and its queue
// to whoever serves it next. A failed accept is logged and followed by a
// pause that doubles up to a bound, back to none after the next success, so a
// lasting cause cannot spin the loop.

#include <chrono>

#include "handler/connection.h"
#include "handler/connection_counts.h"
#include "loop/event_loop.h"
#include "loop/task.h"

struct AcceptBounds {
  std::chrono::milliseconds firstBackoff;  // after a failed accept, doubling
  std::chrono::milliseconds maxBackoff;
  int perTurn;  // accepts before the loop serves the connections it has
};

// The pause after a failed accept, given the pause after the one before (zero
// after a success).
std::chrono::milliseconds nextAcceptBackoff(std::chrono::milliseconds previous,
                                            const AcceptBounds& bounds);

// `ofLoop` is `loop`'s, for the connections it accepts; a failed accept's log
// line names `serving.address`.
DetachedTask acceptConnections(EventLoop& loop, const LoopServing& ofLoop, int listener,
                               ConnectionCounts& counts, const Serving& serving,
                               const AcceptBounds& bounds);
