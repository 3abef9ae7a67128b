#include "loop/timer.h"

#include "loop/watch.h"

void Timer::expireAfter(std::chrono::milliseconds delay) {
  cancel();
  expired_ = false;
  deadline_ = EventLoop::Clock::now() + delay;
  armed_ = true;
  loop_.insertTimer(this);
}

void Timer::cancel() {
  if (!armed_) return;
  loop_.removeTimer(this);
  armed_ = false;
}

void Timer::expireNow() {
  cancel();
  expired_ = true;
  if (waiter_ == nullptr) return;
  // Due at once, so the loop's next pass over its timers wakes the waiter.
  deadline_ = EventLoop::Clock::now();
  armed_ = true;
  loop_.insertTimer(this);
}

void Timer::fire() {
  cancel();
  expired_ = true;
  Waiter* waiter = waiter_;
  if (waiter == nullptr) return;
  waiter_ = nullptr;
  if (waiter->watch != nullptr) waiter->watch->waiter_ = nullptr;
  waiter->result = Wake::timedOut;
  waiter->handle.resume();
}
