#pragma once
// Ends one loop's accept task from another thread. request() writes an eventfd
// that a small task on the loop watches; that task expires the timer the accept
// task waits with, so the accept task ends from inside its own loop. ended()
// then tells the stopping thread that this loop takes no new connection.

#include <atomic>
#include <memory>

#include "base/error.h"
#include "base/unique_fd.h"
#include "loop/event_loop.h"
#include "loop/timer.h"

class AcceptStop {
 public:
  // Starts the watching task on `loop`; call before the loop's thread runs.
  static Result<std::unique_ptr<AcceptStop>> create(EventLoop& loop);
  AcceptStop(const AcceptStop&) = delete;
  AcceptStop& operator=(const AcceptStop&) = delete;

  // From any thread.
  void request();
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // For the accept task on the loop: the timer expires once a stop is asked.
  Timer& requested() { return requested_; }
  void markEnded() { ended_.store(true, std::memory_order_release); }

 private:
  AcceptStop(EventLoop& loop, UniqueFd event) : requested_(loop), event_(std::move(event)) {}

  Timer requested_;
  UniqueFd event_;
  std::atomic<bool> ended_{false};
};
