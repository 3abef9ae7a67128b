#include "loop/timer.h"

#include "loop/watch.h"

Timer::~Timer() {
  cancel();
  while (waiters_ != nullptr) waiters_->unlinkTimer();
  if (hangUpSource_ != nullptr) hangUpSource_->expireOnHangUp(nullptr);
}

void Timer::expireAfter(std::chrono::milliseconds delay) {
  arm(EventLoop::Clock::now() + delay);
  expired_ = false;
}

void Timer::expireNow() {
  // At the front of the heap, so the loop fires it once the current batch is done.
  arm(EventLoop::Clock::time_point::min());
  expired_ = true;
}

void Timer::cancel() {
  if (slot_ != kNotArmed) loop_.timers_.remove(this);
}

void Timer::arm(EventLoop::Clock::time_point deadline) {
  cancel();
  loop_.timers_.insert(this, deadline);
}

void Timer::fire() {
  cancel();
  expired_ = true;
  // A woken coroutine may arm this timer again: the waiters left then wait for
  // the new deadline.
  while (waiters_ != nullptr && slot_ == kNotArmed) waiters_->wake(Wake::timedOut);
}
