#pragma once
// What tests of code on a loop share: a fresh loop, a stop after a while (so
// that run() returns once what is due has run), a bounded run until a
// condition holds, and a non-blocking pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "loop/alarm.h"
#include "loop/event_loop.h"
#include "loop/task.h"

// A test failure (and nullptr) when epoll refuses a loop.
inline std::unique_ptr<EventLoop> newLoop() {
  Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
  EXPECT_TRUE(loop.ok()) << loop.err.text;
  return std::move(loop.value);
}

// Internal linkage: clang 14 cannot emit an inline coroutine shared between
// translation units under AddressSanitizer.
static inline DetachedTask stopAfter(EventLoop& loop, std::chrono::milliseconds delay) {
  co_await sleepFor(loop, delay);
  loop.stop();
}

// Runs `loop` in turns of 20 ms until `done` holds, for at most `limit`;
// whether it held.
inline bool runUntil(EventLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kTurn{20};
  for (std::chrono::milliseconds ran{0}; !done(); ran += kTurn) {
    if (ran >= limit) return false;
    stopAfter(loop, kTurn);
    EXPECT_FALSE(loop.run());
  }
  return true;
}

// It closes whichever end is still open when it goes; set an end to -1 once
// it is handed over to be closed elsewhere.
struct TestPipe {
  int reading = -1;
  int writing = -1;
  TestPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    reading = fds[0];
    writing = fds[1];
  }
  ~TestPipe() {
    if (reading >= 0) close(reading);
    closeWriting();
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;
  void closeWriting() {
    if (writing >= 0) close(writing);
    writing = -1;
  }
};
