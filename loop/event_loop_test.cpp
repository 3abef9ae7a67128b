/*
 * Runs loops over real pipes and short sleeps and checks what their coroutines leave behind. A
 * coroutine called by a test runs at once up to its first suspension, and run() then resumes it
 * until one of them calls stop(). Results come back through references to the test's locals, so
 * these must outlive the coroutine.
 */
#include "loop/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "loop/alarm.h"
#include "loop/task.h"
#include "loop/test_support.h"
#include "loop/watch.h"

namespace {

using namespace std::chrono_literals;

// Reads first and waits only when read() fails, so bytes already in the pipe are taken without a
// wait. A zero read, once the writing end is closed, ends it.
Async<std::string> readAll(EventLoop& loop, int fd) {
  Watch watch(loop, fd);
  std::string got;
  for (;;) {
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      co_return got;
    } else if (co_await watch.readable() != Wake::ready) {
      co_return "wait failed";
    }
  }
}

DetachedTask collect(EventLoop& loop, int fd, std::string& out) {
  out = co_await readAll(loop, fd);
  loop.stop();
}

// The text is taken by value because the coroutine goes on after the caller's temporary string is
// gone.
DetachedTask writeLater(EventLoop& loop, int fd, std::string text) {
  for (char c : text) {
    co_await sleepFor(loop, 1ms);
    EXPECT_EQ(write(fd, &c, 1), 1);
  }
  // Only this close gives the reader its end of stream, which lets collect() stop the loop.
  close(fd);
}

TEST(EventLoop, ResumesReaderAsBytesArriveUntilEndOfStream) {
  auto loop = newLoop();
  TestPipe pipe;
  std::string got;
  collect(*loop, pipe.reading, got);
  writeLater(*loop, pipe.writing, "hello, loop");
  pipe.writing = -1;
  loop->run();
  EXPECT_EQ(got, "hello, loop");
}

DetachedTask waitWithDeadline(EventLoop& loop, int fd, Wake& result, int& order, int& seq) {
  Alarm deadline(loop);
  deadline.expireAfter(5ms);
  Watch watch(loop, fd);
  result = co_await watch.readable(&deadline);
  order = ++seq;
}

DetachedTask stopNotingOrder(EventLoop& loop, std::chrono::milliseconds delay, int& order,
                             int& seq) {
  co_await sleepFor(loop, delay);
  order = ++seq;
  loop.stop();
}

TEST(EventLoop, DeadlineEndsAWaitAndTimersFireInOrder) {
  auto loop = newLoop();
  TestPipe pipe;
  Wake result = Wake::ready;
  int seq = 0, waitOrder = 0, stopOrder = 0;
  // Started first but due last: the wait ends at 5 ms and takes 1, the stop at 20 ms takes 2.
  stopNotingOrder(*loop, 20ms, stopOrder, seq);
  waitWithDeadline(*loop, pipe.reading, result, waitOrder, seq);
  loop->run();
  EXPECT_EQ(result, Wake::timedOut);
  EXPECT_EQ(waitOrder, 1);
  EXPECT_EQ(stopOrder, 2);
}

DetachedTask waitThenFinish(EventLoop& loop, int fd, int& woken) {
  Watch watch(loop, fd);
  co_await watch.readable();
  ++woken;
}

TEST(EventLoop, AWatchDestroyedDuringABatchIsNotReachedAgain) {
  auto loop = newLoop();
  // Many ready descriptors at once: each coroutine ends (and its Watch goes)
  // while later reports of the same batch are dispatched.
  std::vector<std::unique_ptr<TestPipe>> pipes;
  int woken = 0;
  // All 50 fit in one batch of 128. Stopping by time makes a lost wake-up a lower count, not a
  // hang.
  for (int i = 0; i < 50; ++i) {
    pipes.push_back(std::make_unique<TestPipe>());
    waitThenFinish(*loop, pipes.back()->reading, woken);
  }
  for (auto& p : pipes) ASSERT_EQ(write(p->writing, "x", 1), 1);
  stopAfter(*loop, 20ms);
  loop->run();
  EXPECT_EQ(woken, 50);
}

TEST(EventLoop, ReadinessBeforeTheWaitIsNotLost) {
  auto loop = newLoop();
  TestPipe pipe;
  ASSERT_EQ(write(pipe.writing, "x", 1), 1);
  int woken = 0;
  waitThenFinish(*loop, pipe.reading, woken);
  stopAfter(*loop, 10ms);
  loop->run();
  EXPECT_EQ(woken, 1);
}

TEST(EventLoop, LoopsOnSeparateThreadsRunIndependently) {
  constexpr int kLoops = 4;
  std::vector<std::string> got(kLoops);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; ++i) {
    // The vector has its full size already, so each thread writes its own element; i is copied
    // because the loop changes it.
    threads.emplace_back([&got, i] {
      auto loop = newLoop();
      TestPipe pipe;
      collect(*loop, pipe.reading, got[i]);
      writeLater(*loop, pipe.writing, "loop " + std::to_string(i));
      pipe.writing = -1;
      loop->run();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kLoops; ++i) EXPECT_EQ(got[i], "loop " + std::to_string(i));
}

}  // namespace
