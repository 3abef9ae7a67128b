/*
 * Checks, without an event loop, that an exception crosses nested awaits to the coroutine that
 * catches it, and that a detached coroutine stays suspended until the test resumes it by hand.
 */
#include "loop/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <new>
#include <string>

namespace {

Async<std::string> failing(bool fail) {
  if (fail) throw std::bad_alloc();
  co_return std::string("made");
}

Async<void> passOn(bool fail, std::string& got) {
  // A throw skips the assignment and is kept in this coroutine's promise too, so it is rethrown
  // twice before top() catches it.
  got = co_await failing(fail);
}

DetachedTask top(bool fail, std::string& got) {
  try {
    co_await passOn(fail, got);
  } catch (const std::bad_alloc&) {
    got = "caught";
  }
}

TEST(TaskTest, AnEscapedExceptionReachesTheAwaitingCoroutine) {
  for (bool fail : {false, true}) {
    std::string got;
    // Nothing on this path waits for an outside event, so got is final when the call returns.
    top(fail, got);
    EXPECT_EQ(got, fail ? "caught" : "made");
  }
}

// Counts the frames alive: a detached one must free itself at its end.
struct FrameCount {
  explicit FrameCount(int& count) : live(count) { ++live; }
  ~FrameCount() { --live; }
  int& live;
};

struct Gate {
  std::coroutine_handle<> waiting;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) noexcept { waiting = handle; }
  void await_resume() const noexcept {}
};

Async<void> waitAtGate(Gate& gate, int& live, bool& ended) {
  const FrameCount frame(live);
  co_await gate;
  ended = true;
}

TEST(TaskTest, ADetachedTaskRunsToItsEndAndFreesItsFrame) {
  Gate gate;
  int live = 0;
  bool ended = false;
  detach(waitAtGate(gate, live, ended));
  EXPECT_EQ(live, 1) << "it started at once and waits";
  gate.waiting.resume();
  EXPECT_TRUE(ended);
  EXPECT_EQ(live, 0);
}

}  // namespace
