#include "loop/timer.h"

#include "loop/watch.h"

Timer::~Timer() {
  cancel();
  while (Waiter* waiter = waiters_.front()) waiter->unlinkTimer();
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
  Waiter* first = waiters_.front();
  if (first == nullptr) return;
  // One waiter per turn: the woken coroutine may destroy this timer, so nothing
  // here may touch it after the wake. The others are woken as it fires again at
  // once, unless the woken coroutine arms it anew (then they wait for that) or
  // destroys it (then they wait on without it).
  if (Waiters::next(*first) != nullptr)
    loop_.timers_.insert(this, EventLoop::Clock::time_point::min());
  first->wake(Wake::timedOut);
}
