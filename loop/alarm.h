#pragma once
// The general wake-up event of a loop: an alarm goes off at a deadline (a time
// limit), at once when expired now (a decision, from this loop or through its
// mailbox from another thread), or on a hang-up (Watch::expireOnHangUp), and
// wakes every coroutine waiting with it; it stays expired until armed again.
// It lives in its owner's coroutine frame and sits in the loop's alarm heap
// while armed. Waits link themselves to it (Waiter).

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>

#include "base/intrusive_list.h"
#include "loop/event_loop.h"
#include "loop/waiter.h"

class Alarm {
 public:
  explicit Alarm(EventLoop& loop) : loop_(loop) {}
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void expireAfter(EventLoop::Clock::duration delay);
  // Expires now: the coroutine waiting with it (if any) is resumed from the
  // loop, not from inside this call; expired() is true at once.
  void expireNow();
  void cancel();
  // Cancels and forgets an expiry: it expires again only when armed or expired anew.
  void disarm() {
    cancel();
    expired_ = false;
  }
  bool expired() const { return expired_; }

  class Awaiter {
   public:
    explicit Awaiter(Alarm& alarm) : waiter_(nullptr, &alarm, 0) {}
    bool await_ready() const { return waiter_.alarm()->expired(); }
    void await_suspend(std::coroutine_handle<> handle) { waiter_.link(handle); }
    void await_resume() const {}

   private:
    Waiter waiter_;
  };
  // co_await alarm.expiry(): until it expires (at once if it has).
  Awaiter expiry() { return Awaiter(*this); }

 private:
  friend class EventLoop;
  friend class AlarmHeap;
  friend class Waiter;
  friend class Watch;

  static constexpr size_t kNotArmed = SIZE_MAX;
  using Waiters = IntrusiveList<Waiter, &Waiter::onAlarm_>;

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
  SleepFor(EventLoop& loop, std::chrono::milliseconds delay) : alarm_(loop) {
    alarm_.expireAfter(delay);
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    waiter_.link(handle, nullptr, &alarm_);
  }
  void await_resume() const noexcept {}

 private:
  Alarm alarm_;
  Waiter waiter_;  // after the alarm, so it unlinks before the alarm goes
};

inline SleepFor sleepFor(EventLoop& loop, std::chrono::milliseconds delay) {
  return SleepFor(loop, delay);
}
