#include "loop/event_loop.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/sys_error.h"
#include "loop/alarm.h"
#include "loop/watch.h"

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return failure<std::unique_ptr<EventLoop>>(sysError("epoll_create1", errno));
  return success(std::unique_ptr<EventLoop>(new EventLoop(fd)));
}

EventLoop::~EventLoop() {
  close(epollFd_);
}

Error EventLoop::run() {
  while (!stopped_) {
    int n = wait();
    if (n < 0) {
      if (errno != EINTR) return sysError("epoll_wait", errno);
      n = 0;  // look at the alarms and wait again
    }
    batchSize_ = n;
    for (batchNext_ = 0; batchNext_ < batchSize_;) {
      const epoll_event& event = batch_[batchNext_++];
      if (event.data.ptr != nullptr) static_cast<Watch*>(event.data.ptr)->onEvents(event.events);
    }
    batchSize_ = 0;
    if (!alarms_.empty()) fireExpiredAlarms(Clock::now());
  }
  stopped_ = false;  // ready to run again
  return {};
}

int EventLoop::wait() {
  const int size = static_cast<int>(batch_.size());
  if (preciseWait_) {
    timespec timeout{};
    const timespec* until = nullptr;
    if (!alarms_.empty()) {
      // An alarm expired now is due at the clock's minimum: no subtraction from that.
      const Clock::time_point now = Clock::now();
      const Clock::duration left = alarms_.earliestDeadline() <= now
                                       ? Clock::duration::zero()
                                       : alarms_.earliestDeadline() - now;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout.tv_sec = static_cast<time_t>(seconds.count());
      timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
      until = &timeout;
    }
    const int n = epoll_pwait2(epollFd_, batch_.data(), size, until, nullptr);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    preciseWait_ = false;
  }
  return epoll_wait(epollFd_, batch_.data(), size, waitTimeoutMs(Clock::now()));
}

int EventLoop::waitTimeoutMs(Clock::time_point now) const {
  if (alarms_.empty()) return -1;
  if (alarms_.earliestDeadline() <= now) return 0;
  // Round up, so that a wake-up never comes before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(alarms_.earliestDeadline() - now);
  return static_cast<int>(left.count());
}

void EventLoop::fireExpiredAlarms(Clock::time_point now) {
  // A fired alarm's coroutine may arm, cancel or destroy any alarm, so the
  // heap is read afresh after each one.
  while (!alarms_.empty() && alarms_.earliestDeadline() <= now) alarms_.earliest()->fire();
}

void EventLoop::forget(const Watch* watch) {
  for (int i = batchNext_; i < batchSize_; ++i) {
    if (batch_[i].data.ptr == watch) batch_[i].data.ptr = nullptr;
  }
}
