#pragma once
// A deadline on one loop. It lives in its owner's coroutine frame and sits in
// the loop's timer heap while armed; when it expires it wakes every coroutine
// waiting with it, and stays expired until armed again. Waits link themselves
// to it (Waiter); a Watch may expire it on a hang-up (Watch::expireOnHangUp).

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>

#include "base/intrusive_list.h"
#include "loop/event_loop.h"
#include "loop/waiter.h"

class Timer {
 public:
  explicit Timer(EventLoop& loop) : loop_(loop) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void expireAfter(std::chrono::milliseconds delay);
  // Expires now: the coroutine waiting with it (if any) is resumed from the
  // loop, not from inside this call; expired() is true at once.
  void expireNow();
  void cancel();
  bool expired() const { return expired_; }

 private:
  friend class EventLoop;
  friend class TimerHeap;
  friend class Waiter;
  friend class Watch;

  static constexpr size_t kNotArmed = SIZE_MAX;
  using Waiters = IntrusiveList<Waiter, &Waiter::onTimer_>;

  void arm(EventLoop::Clock::time_point deadline);
  void fire();

  EventLoop& loop_;
  size_t slot_ = kNotArmed;  // its place in the loop's heap, kept by the heap
  bool expired_ = false;
  Waiters waiters_;                // kept by the waiters
  Watch* hangUpSource_ = nullptr;  // kept by that watch
};

// co_await sleepFor(loop, delay): suspends the caller on `loop` for `delay`.
class SleepFor {
 public:
  SleepFor(EventLoop& loop, std::chrono::milliseconds delay) : timer_(loop) {
    timer_.expireAfter(delay);
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    waiter_.link(handle, nullptr, &timer_);
  }
  void await_resume() const noexcept {}

 private:
  Timer timer_;
  Waiter waiter_;  // after the timer, so it unlinks before the timer goes
};

inline SleepFor sleepFor(EventLoop& loop, std::chrono::milliseconds delay) {
  return SleepFor(loop, delay);
}
