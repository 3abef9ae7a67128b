#include "loop/waiter.h"

#include "loop/timer.h"
#include "loop/watch.h"

void Waiter::link(std::coroutine_handle<> handle, Watch* watch, Timer* timer) {
  handle_ = handle;
  if (watch != nullptr) {
    watch_ = watch;
    watch->waiter_ = this;
  }
  if (timer != nullptr) {
    timer_ = timer;
    timer->waiters_.pushBack(*this);
  }
}

void Waiter::wake(Wake why) {
  unlinkWatch();
  unlinkTimer();
  result = why;
  handle_.resume();
}

void Waiter::unlinkWatch() {
  if (watch_ == nullptr) return;
  if (watch_->waiter_ == this) watch_->waiter_ = nullptr;
  watch_ = nullptr;
}

void Waiter::unlinkTimer() {
  if (timer_ == nullptr) return;
  timer_->waiters_.remove(*this);
  timer_ = nullptr;
}
