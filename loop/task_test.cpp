/*
 * Sends a result or a std::bad_alloc up through two nested Async coroutines to a DetachedTask,
 * which must catch it, since an exception escaping that one terminates.
 */
#include "loop/task.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

Async<std::string> failing(bool fail) {
  if (fail) throw std::bad_alloc();
  co_return std::string("made");
}

Async<void> passOn(bool fail, std::string& got) {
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
    // Nothing here waits on a loop, so got is set when this returns.
    top(fail, got);
    EXPECT_EQ(got, fail ? "caught" : "made");
  }
}

}  // namespace
