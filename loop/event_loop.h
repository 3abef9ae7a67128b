#pragma once
// One thread's event loop: an epoll instance, the descriptors watched on it and
// its alarms. run() resumes the coroutine waiting on each ready descriptor and
// each expired alarm, until stop() is called from a coroutine on this loop.
// Nothing in a loop is shared with another thread.

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <memory>

#include "base/error.h"
#include "loop/alarm_heap.h"

class Alarm;
class Watch;

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<EventLoop>> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Fails only when epoll itself does; the loop cannot go on then.
  Error run();
  void stop() { stopped_ = true; }

 private:
  friend class Alarm;
  friend class Watch;

  explicit EventLoop(int epollFd) : epollFd_(epollFd) {}
  // Waits for events until the earliest alarm's deadline; the number ready,
  // or -1 with errno.
  int wait();
  int waitTimeoutMs(Clock::time_point now) const;
  void fireExpiredAlarms(Clock::time_point now);
  // A watch that goes away while a batch is dispatched must not be reached
  // through the rest of that batch.
  void forget(const Watch* watch);

  int epollFd_;
  bool stopped_ = false;
  // epoll_pwait2 wakes at a deadline to the microsecond, where epoll_wait
  // rounds it up to the next millisecond; kernels before 5.11 and some
  // system call filters refuse it.
  bool preciseWait_ = true;
  std::array<epoll_event, 128> batch_{};
  int batchSize_ = 0;
  int batchNext_ = 0;
  AlarmHeap alarms_;
};
