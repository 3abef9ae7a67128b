#include "service/accept_stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/sys_error.h"
#include "loop/task.h"
#include "loop/watch.h"

namespace {

DetachedTask expireOnEvent(EventLoop& loop, int event, Timer& timer) {
  Watch watch(loop, event);
  while (co_await watch.readable() == Wake::ready) {
    uint64_t count = 0;
    if (read(event, &count, sizeof count) == sizeof count) break;
  }
  // A watch epoll refused (out of memory) could never tell of a stop: this loop
  // then takes no connection rather than ones it could not drain.
  timer.expireAfter(std::chrono::milliseconds{0});
}

}  // namespace

Result<std::unique_ptr<AcceptStop>> AcceptStop::create(EventLoop& loop) {
  UniqueFd event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event.valid()) return failure<std::unique_ptr<AcceptStop>>(sysError("eventfd", errno));
  std::unique_ptr<AcceptStop> stop(new AcceptStop(loop, std::move(event)));
  expireOnEvent(loop, stop->event_.get(), stop->requested_);
  return success(std::move(stop));
}

void AcceptStop::request() {
  uint64_t one = 1;
  // Fails only when the counter is full, which many requests before it already woke.
  ssize_t ignored = write(event_.get(), &one, sizeof one);
  (void)ignored;
}
