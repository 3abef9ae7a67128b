#include "loop/mailbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "loop/task.h"
#include "loop/timer.h"
#include "loop/watch.h"

namespace {

using namespace std::chrono_literals;

// Waits on a descriptor that never becomes readable, with `timer` as its deadline.
DetachedTask waitWith(EventLoop& loop, int fd, Timer& timer, Wake& woken, bool& done) {
  Watch watch(loop, fd);
  woken = co_await watch.readable(&timer);
  done = true;
}

DetachedTask stopAfter(EventLoop& loop, std::chrono::milliseconds delay) {
  co_await sleepFor(loop, delay);
  loop.stop();
}

TEST(MailboxTest, TimerPostedFromAnotherThreadExpiresOnItsLoopUnlessWithdrawn) {
  Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
  ASSERT_TRUE(loop.ok()) << loop.err.text;
  Result<std::unique_ptr<Mailbox>> mailbox = Mailbox::create(*loop.value);
  ASSERT_TRUE(mailbox.ok()) << mailbox.err.text;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  const UniqueFd quiet(ends[0]), other(ends[1]);

  Timer withdrawn(*loop.value);
  Posting kept(withdrawn);
  mailbox.value->post(kept);
  mailbox.value->withdraw(kept);

  Timer posted(*loop.value);
  Posting posting(posted);
  Wake woken = Wake::ready;
  bool done = false;
  waitWith(*loop.value, quiet.get(), posted, woken, done);
  std::thread([&] {
    mailbox.value->post(posting);
    mailbox.value->post(posting);  // twice before it is delivered: expired once
  }).join();
  for (int turns = 0; turns < 250 && !done; ++turns) {  // a bound, should the post be lost
    stopAfter(*loop.value, 20ms);
    ASSERT_FALSE(loop.value->run());
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(woken, Wake::timedOut);
  EXPECT_TRUE(posted.expired());
  EXPECT_FALSE(withdrawn.expired());
}

}  // namespace
