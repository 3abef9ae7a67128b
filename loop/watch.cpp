/*
 * Passes one descriptor's edge-triggered epoll events to the coroutine waiting on it. seen_ keeps
 * events that came with nobody waiting, and settleAtOnce() uses them up later. A hang-up can also
 * expire a linked alarm.
 */
#include "loop/watch.h"

#include <cerrno>

#include "loop/alarm.h"
#include "loop/event_loop.h"

Watch::~Watch() {
  if (waiter_ != nullptr) waiter_->unlinkWatch();
  expireOnHangUp(nullptr);
  if (!registered_) return;
  epoll_ctl(loop_.epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
  loop_.forget(this);
}

void Watch::requeue() {
  if (!registered_) return;
  epoll_ctl(loop_.epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
  loop_.forget(this);
  registered_ = false;
  // The next ensureRegistered() then adds the descriptor afresh, and epoll reports again whatever
  // readiness still holds.
  asked_ = 0;
}

uint32_t Watch::eventsFor(uint32_t wanted) const {
  // This mask ignores what is wanted, so a repeat call finds it unchanged and avoids
  // EPOLL_CTL_MOD, which epoll refuses for an exclusive registration.
  if (exclusive_) return EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  uint32_t events = EPOLLET;
  if (wanted != kHangUp) events |= EPOLLIN | EPOLLRDHUP;
  // Writability is asked for only once a wait wants it: a socket is writable
  // at once, and that event would cost every connection a loop turn.
  return events | (wanted & EPOLLOUT);
}

bool Watch::ensureRegistered(uint32_t wanted) {
  // Earlier interests are kept: a read wait after a write wait still asks for EPOLLOUT and needs
  // no system call.
  const uint32_t events = asked_ | eventsFor(wanted);
  if (registered_ && events == asked_) return true;
  epoll_event event{};
  event.events = events;
  event.data.ptr = this;
  if (epoll_ctl(loop_.epollFd_, registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &event) < 0) {
    error_ = errno;
    return false;
  }
  registered_ = true;
  asked_ = events;
  return true;
}

bool Watch::settleAtOnce(Waiter& waiter, const Alarm* deadline) {
  if (!ensureRegistered(waiter.wanted)) {
    waiter.result = Wake::failed;
    return true;
  }
  // Readiness is looked at before the deadline, so a wait that has both ends as ready.
  if ((seen_ & waiter.wanted) != 0) {
    seen_ &= ~waiter.wanted | kSticky;
    waiter.result = Wake::ready;
    return true;
  }
  if (deadline != nullptr && deadline->expired()) {
    waiter.result = Wake::timedOut;
    return true;
  }
  return false;
}

void Watch::expireOnHangUp(Alarm* alarm) {
  if (hangUpAlarm_ != nullptr) hangUpAlarm_->hangUpSource_ = nullptr;
  hangUpAlarm_ = nullptr;
  if (alarm == nullptr) return;
  if (alarm->hangUpSource_ != nullptr) alarm->hangUpSource_->expireOnHangUp(nullptr);
  hangUpAlarm_ = alarm;
  alarm->hangUpSource_ = this;
  // An edge seen before the linking is not reported again, so a past hang-up expires the alarm
  // here.
  if (ensureRegistered(0) && (seen_ & kHangUp) != 0) alarm->expireNow();
}

void Watch::onEvents(uint32_t events) {
  seen_ |= events;
  // Before the waiter is woken: its coroutine may end and take this watch along.
  if ((events & kHangUp) != 0 && hangUpAlarm_ != nullptr) hangUpAlarm_->expireNow();
  Waiter* waiter = waiter_;
  if (waiter == nullptr || (seen_ & waiter->wanted) == 0) return;
  seen_ &= ~waiter->wanted | kSticky;
  waiter->wake(Wake::ready);
}
