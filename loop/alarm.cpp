#include "loop/alarm.h"

#include "loop/watch.h"

Alarm::~Alarm() {
  cancel();
  while (Waiter* waiter = waiters_.front()) waiter->unlinkAlarm();
  if (hangUpSource_ != nullptr) hangUpSource_->expireOnHangUp(nullptr);
}

void Alarm::expireAfter(EventLoop::Clock::duration delay) {
  arm(EventLoop::Clock::now() + delay);
  expired_ = false;
}

void Alarm::expireNow() {
  // At the front of the heap, so the loop fires it once the current batch is done.
  arm(EventLoop::Clock::time_point::min());
  expired_ = true;
}

void Alarm::cancel() {
  if (slot_ != kNotArmed) loop_.alarms_.remove(this);
}

void Alarm::arm(EventLoop::Clock::time_point deadline) {
  cancel();
  loop_.alarms_.insert(this, deadline);
}

void Alarm::fire() {
  cancel();
  expired_ = true;
  Waiter* first = waiters_.front();
  if (first == nullptr) return;
  // One waiter per turn: the woken coroutine may destroy this alarm, so nothing
  // here may touch it after the wake. The others are woken as it fires again at
  // once, unless the woken coroutine arms it anew (then they wait for that) or
  // destroys it (then they wait on without it).
  if (Waiters::next(*first) != nullptr)
    loop_.alarms_.insert(this, EventLoop::Clock::time_point::min());
  first->wake(Wake::timedOut);
}
