#pragma once
// Ends one loop's accept task from another thread. request() posts the alarm
// the accept task waits with to the loop's mailbox, so the accept task ends
// from inside its own loop, woken by the loop's one wake-up descriptor.
// ended() then tells the stopping thread that this loop takes no new connection.

#include <atomic>

#include "loop/alarm.h"
#include "loop/event_loop.h"
#include "loop/mailbox.h"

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
