#include "loop/watch.h"

#include <cerrno>
#include <utility>

#include "loop/event_loop.h"
#include "loop/timer.h"

Watch::~Watch() {
  // A coroutine destroyed while it waits must not stay linked to a deadline
  // that outlives it.
  if (waiter_ != nullptr && waiter_->timer != nullptr) waiter_->timer->waiter_ = nullptr;
  if (!registered_) return;
  epoll_ctl(loop_.epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
  loop_.forget(this);
}

bool Watch::ensureRegistered() {
  if (registered_) return true;
  epoll_event event{};
  event.events = exclusive_ ? (EPOLLIN | EPOLLET | EPOLLEXCLUSIVE)
                            : (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  event.data.ptr = this;
  if (epoll_ctl(loop_.epollFd_, EPOLL_CTL_ADD, fd_, &event) < 0) {
    error_ = errno;
    return false;
  }
  registered_ = true;
  return true;
}

bool Watch::settleAtOnce(Waiter& waiter) {
  if (!ensureRegistered()) {
    waiter.result = Wake::failed;
    return true;
  }
  if ((seen_ & waiter.wanted) != 0) {
    seen_ &= ~waiter.wanted | kSticky;
    waiter.result = Wake::ready;
    return true;
  }
  if (waiter.timer != nullptr && waiter.timer->expired()) {
    waiter.result = Wake::timedOut;
    return true;
  }
  return false;
}

void Watch::suspend(Waiter& waiter, std::coroutine_handle<> handle) {
  waiter.handle = handle;
  waiter.watch = this;
  waiter_ = &waiter;
  if (waiter.timer != nullptr) waiter.timer->waiter_ = &waiter;
}

void Watch::expireOnHangUp(Timer* timer) {
  hangUpTimer_ = timer;
  if (ensureRegistered() && (seen_ & kHangUp) != 0) expireHangUpTimer();
}

void Watch::expireHangUpTimer() {
  if (hangUpTimer_ != nullptr) std::exchange(hangUpTimer_, nullptr)->expireNow();
}

void Watch::onEvents(uint32_t events) {
  seen_ |= events;
  if ((events & kHangUp) != 0) expireHangUpTimer();
  Waiter* waiter = waiter_;
  if (waiter == nullptr || (seen_ & waiter->wanted) == 0) return;
  seen_ &= ~waiter->wanted | kSticky;
  waiter_ = nullptr;
  if (waiter->timer != nullptr) waiter->timer->waiter_ = nullptr;
  waiter->result = Wake::ready;
  waiter->handle.resume();
}
