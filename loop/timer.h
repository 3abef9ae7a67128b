#pragma once
// A deadline on one loop. It lives in its owner's coroutine frame and is linked
// into the loop's list while armed; when it expires it wakes the coroutine
// waiting with it, if any, and stays expired until armed again.

#include <chrono>
#include <coroutine>

#include "loop/event_loop.h"
#include "loop/waiter.h"

class Timer {
 public:
  explicit Timer(EventLoop& loop) : loop_(loop) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void expireAfter(std::chrono::milliseconds delay);
  void cancel();
  // Expires now: the coroutine waiting with it (if any) is resumed from the
  // loop, not from inside this call.
  void expireNow();
  bool expired() const { return expired_; }

 private:
  friend class EventLoop;
  friend class Watch;
  friend class SleepFor;

  void fire();

  EventLoop& loop_;
  EventLoop::Clock::time_point deadline_{};
  bool armed_ = false;
  bool expired_ = false;
  Waiter* waiter_ = nullptr;
  Timer* prev_ = nullptr;
  Timer* next_ = nullptr;
};

// co_await sleepFor(loop, delay): suspends the caller on `loop` for `delay`.
class SleepFor {
 public:
  SleepFor(EventLoop& loop, std::chrono::milliseconds delay) : timer_(loop) {
    timer_.expireAfter(delay);
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    waiter_.handle = handle;
    waiter_.timer = &timer_;
    timer_.waiter_ = &waiter_;
  }
  void await_resume() const noexcept {}

 private:
  Timer timer_;
  Waiter waiter_;
};

inline SleepFor sleepFor(EventLoop& loop, std::chrono::milliseconds delay) {
  return SleepFor(loop, delay);
}
