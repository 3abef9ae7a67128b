#pragma once
// One loop's accepting task: it takes connections from the shared listening
// socket until `stop` is asked, and starts a handler on this loop for each;
// then it ends, leaving the listener open and its queue to whoever serves it
// next. A failed accept is logged and followed by a pause that doubles from
// 5 ms up to 1 s, back to none after the next success, so a lasting cause
// cannot spin the loop.

#include <atomic>
#include <chrono>

#include "handler/connection.h"
#include "handler/connection_counts.h"
#include "loop/alarm.h"
#include "loop/event_loop.h"
#include "loop/mailbox.h"
#include "loop/task.h"

// Ends one loop's accept task from another thread. request() posts the alarm
// the accept task waits with to the loop's mailbox, so the accept task ends
// from inside its own loop, woken by the loop's one wake-up descriptor.
// ended() then tells the stopping thread that this loop takes no new connection.
class AcceptStop {
 public:
  // `mailbox` is the loop's and outlives this stop.
  AcceptStop(EventLoop& loop, Mailbox& mailbox) : requested_(loop), mailbox_(mailbox) {}
  // On the loop's thread, or once it no longer runs the loop.
  ~AcceptStop() { mailbox_.withdraw(posting_); }
  AcceptStop(const AcceptStop&) = delete;
  AcceptStop& operator=(const AcceptStop&) = delete;

  // From any thread.
  void request() { mailbox_.post(posting_); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // For the accept task on the loop: the alarm expires once a stop is asked.
  Alarm& requested() { return requested_; }
  void markEnded() { ended_.store(true, std::memory_order_release); }

 private:
  Alarm requested_;
  Posting posting_{requested_};
  Mailbox& mailbox_;
  std::atomic<bool> ended_{false};
};

// The pause after a failed accept, given the pause after the one before (zero
// after a success).
std::chrono::milliseconds nextAcceptBackoff(std::chrono::milliseconds previous);

// `runner` is the loop's, for the connections' host-program runs; a failed
// accept's log line names `serving.address`.
DetachedTask acceptConnections(EventLoop& loop, ChildRunner& runner, int listener,
                               ConnectionCounts& counts, const Serving& serving, AcceptStop& stop);
