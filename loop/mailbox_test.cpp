/*
 * Posts a never-armed alarm from a second thread and withdraws another before the loop runs, so
 * that an expiry can come only through the mailbox.
 */
#include "loop/mailbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "loop/alarm.h"
#include "loop/task.h"
#include "loop/test_support.h"
#include "loop/watch.h"

namespace {

using namespace std::chrono_literals;

// Waits on a descriptor that never becomes readable, with `alarm` as its deadline.
DetachedTask waitWith(EventLoop& loop, int fd, Alarm& alarm, Wake& woken, bool& done) {
  Watch watch(loop, fd);
  woken = co_await watch.readable(&alarm);
  done = true;
}

TEST(MailboxTest, AlarmPostedFromAnotherThreadExpiresOnItsLoopUnlessWithdrawn) {
  std::unique_ptr<EventLoop> loop = newLoop();
  ASSERT_TRUE(loop);
  Result<std::unique_ptr<Mailbox>> mailbox = Mailbox::create(*loop);
  ASSERT_TRUE(mailbox.ok()) << mailbox.err.text;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  // The other end must stay open: closing it would make quiet readable, and the wait would end
  // without the alarm.
  const UniqueFd quiet(ends[0]), other(ends[1]);

  Alarm withdrawn(*loop);
  Posting kept(withdrawn);
  mailbox.value->post(kept);
  mailbox.value->withdraw(kept);

  Alarm posted(*loop);
  Posting posting(posted);
  Wake woken = Wake::ready;
  bool done = false;
  waitWith(*loop, quiet.get(), posted, woken, done);
  // Joined before the loop runs, so the second post finds the first still queued and returns
  // without queuing again.
  std::thread([&] {
    mailbox.value->post(posting);
    mailbox.value->post(posting);  // twice before it is delivered: expired once
  }).join();
  // The limit turns a lost wake-up into a failure instead of a hang.
  ASSERT_TRUE(runUntil(
      *loop, [&] { return done; }, 5s));
  EXPECT_EQ(woken, Wake::timedOut);
  EXPECT_TRUE(posted.expired());
  EXPECT_FALSE(withdrawn.expired());
}

}  // namespace
