/*
 * Ties one suspended coroutine to a watch, an alarm or both, and cuts those ties before the
 * coroutine runs again.
 */
#include "loop/waiter.h"

#include "loop/alarm.h"
#include "loop/watch.h"

void Waiter::link(std::coroutine_handle<> handle, Watch* watch, Alarm* alarm) {
  handle_ = handle;
  if (watch != nullptr) {
    watch_ = watch;
    watch->waiter_ = this;
  }
  if (alarm != nullptr) {
    alarm_ = alarm;
    alarm->waiters_.pushBack(*this);
  }
}

void Waiter::wake(Wake why) {
  unlinkWatch();
  unlinkAlarm();
  result = why;
  handle_.resume();
}

void Waiter::unlinkWatch() {
  if (watch_ == nullptr) return;
  // The watch may point at another waiter by now, and that link must stay.
  if (watch_->waiter_ == this) watch_->waiter_ = nullptr;
  watch_ = nullptr;
}

void Waiter::unlinkAlarm() {
  if (alarm_ == nullptr) return;
  alarm_->waiters_.remove(*this);
  alarm_ = nullptr;
}
