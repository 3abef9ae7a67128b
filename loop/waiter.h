#pragma once
// What a suspended coroutine leaves behind while it waits for a descriptor, a
// deadline or both. The Waiter owns the links of its wait: it links itself to
// its watch and its timer when it suspends, and unlinks itself from both when
// either wakes it, or from the one that goes away first. Watch and Timer only
// ask it to wake.

#include <coroutine>
#include <cstdint>

#include "base/intrusive_list.h"

class Timer;
class Watch;

enum class Wake { ready, timedOut, failed };

class Waiter {
 public:
  Waiter() = default;
  ~Waiter() {
    unlinkWatch();
    unlinkTimer();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Either of `watch` and `timer` may be null.
  void link(std::coroutine_handle<> handle, Watch* watch, Timer* timer);
  // Unlinks from both, then resumes the waiting coroutine, which may end and
  // take this Waiter with it.
  void wake(Wake why);
  void unlinkWatch();
  void unlinkTimer();

  Wake result = Wake::ready;
  uint32_t wanted = 0;  // epoll bits that end the wait

 private:
  friend class Timer;

  std::coroutine_handle<> handle_;
  Watch* watch_ = nullptr;
  Timer* timer_ = nullptr;
  ListHook<Waiter> onTimer_;  // a timer may end several waits at once
};
