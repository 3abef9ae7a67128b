#pragma once
// What a suspended coroutine leaves behind while it waits for a descriptor, a
// deadline or both: whichever comes first detaches the other and resumes it.

#include <coroutine>
#include <cstdint>

class Timer;
class Watch;

enum class Wake { ready, timedOut, failed };

struct Waiter {
  std::coroutine_handle<> handle;
  Wake result = Wake::ready;
  uint32_t wanted = 0;  // epoll bits that end the wait
  Watch* watch = nullptr;
  Timer* timer = nullptr;
};
