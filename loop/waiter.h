#pragma once
// What a suspended coroutine leaves behind while it waits for a descriptor, a
// deadline or both. The Waiter owns the links of its wait: it links itself to
// its watch and its alarm when it suspends, and unlinks itself from both when
// either wakes it, or from the one that goes away first. Watch and Alarm only
// ask it to wake.

#include <coroutine>
#include <cstdint>

#include "base/intrusive_list.h"

class Alarm;
class Watch;

enum class Wake { ready, timedOut, failed };

class Waiter {
 public:
  Waiter() = default;
  // A wait on `watch` and `alarm` (either may be null), linked by link(handle).
  Waiter(Watch* watch, Alarm* alarm, uint32_t wants)
      : wanted(wants), watch_(watch), alarm_(alarm) {}
  ~Waiter() {
    unlinkWatch();
    unlinkAlarm();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Either of `watch` and `alarm` may be null.
  void link(std::coroutine_handle<> handle, Watch* watch, Alarm* alarm);
  void link(std::coroutine_handle<> handle) { link(handle, watch_, alarm_); }
  Watch* watch() const { return watch_; }
  Alarm* alarm() const { return alarm_; }
  // Unlinks from both, then resumes the waiting coroutine, which may end and
  // take this Waiter with it.
  void wake(Wake why);
  void unlinkWatch();
  void unlinkAlarm();

  Wake result = Wake::ready;
  uint32_t wanted = 0;  // epoll bits that end the wait

 private:
  friend class Alarm;

  std::coroutine_handle<> handle_;
  Watch* watch_ = nullptr;
  Alarm* alarm_ = nullptr;
  ListHook<Waiter> onAlarm_;  // an alarm may end several waits at once
};
