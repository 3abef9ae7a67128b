#include "loop/event_loop.h"

#include <unistd.h>

#include <cerrno>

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
    int n = epoll_wait(epollFd_, batch_.data(), static_cast<int>(batch_.size()),
                       waitTimeoutMs(Clock::now()));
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
