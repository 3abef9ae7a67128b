#include "handler/shared_run.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "loop/test_support.h"

namespace {

using namespace std::chrono_literals;

// How long a test waits for what is bound to come.
constexpr std::chrono::seconds kPatience{5};

// One request for a program: it joins the pending run or leads one. A leader's
// "program" runs until the test ends it (a byte on its pipe) or it is
// abandoned; its reply is "run N", N counted by the test's `runs`.
class Asker {
 public:
  Asker(EventLoop& loop, Mailbox& mailbox, SharedRuns& shared, SharedBudget& budget,
        std::atomic<int>& runs)
      : loop_(loop),
        mailbox_(mailbox),
        shared_(shared),
        budget_(budget),
        runs_(runs),
        abandon_(loop) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    service_ = UniqueFd(ends[0]);
    client_ = UniqueFd(ends[1]);
    ask();
  }
  ~Asker() { EXPECT_TRUE(ended) << "still asking"; }

  void endRun() { EXPECT_EQ(write(program_.writing, "x", 1), 1); }
  void hangUp() { client_.reset(); }

  bool led = false;
  bool started = false;             // as leader, its run started
  bool abandoned = false;           // as leader, its run was abandoned
  std::atomic<bool> ended = false;  // read from another thread
  SharedReplyRef got;               // the reply it would send; nullptr for none

 private:
  DetachedTask ask() {
    Watch connection(loop_, service_.get());
    {
      RunReader reader(shared_, loop_, mailbox_);
      SharedRun lead(shared_, loop_, mailbox_, abandon_);
      if (shared_.joinOrLead(SharedRuns::users, reader, lead)) {
        got = co_await reader.reply(connection);
      } else {
        led = true;
        if (co_await lead.started(connection)) {
          started = true;
          const int run = ++runs_;
          Watch program(loop_, program_.reading);
          co_await program.readable(&abandon_);
          abandoned = abandon_.expired();
          auto reply = std::make_shared<SharedReply>(budget_);
          reply->bytes = "run " + std::to_string(run);
          EXPECT_TRUE(reply->claim.set(reply->bytes.size()));
          if (lead.publish(reply)) got = std::move(reply);
        }
      }
    }
    ended = true;
  }

  EventLoop& loop_;
  Mailbox& mailbox_;
  SharedRuns& shared_;
  SharedBudget& budget_;
  std::atomic<int>& runs_;
  Alarm abandon_;
  UniqueFd service_;
  UniqueFd client_;
  TestPipe program_;
};

struct OneLoop {
  std::unique_ptr<EventLoop> loop = newLoop();
  std::unique_ptr<Mailbox> mailbox = std::move(Mailbox::create(*loop).value);
  SharedRuns shared{SharedRunBounds{1, 16}};
  SharedBudget budget{1024};
  std::atomic<int> runs{0};
  std::unique_ptr<Asker> ask() {
    return std::make_unique<Asker>(*loop, *mailbox, shared, budget, runs);
  }
  bool runUntil(const std::function<bool()>& done) { return ::runUntil(*loop, done, kPatience); }

  // A run under way, then the leader and a reader of the next one, which
  // waits for it; the leader's client has gone.
  struct BehindARun {
    std::unique_ptr<Asker> first, leader, reader;
  };
  BehindARun leaderGoneBehindARun() {
    BehindARun asked{ask(), nullptr, nullptr};
    EXPECT_TRUE(runUntil([&] { return asked.first->started; }));
    asked.leader = ask();
    asked.reader = ask();
    asked.leader->hangUp();
    return asked;
  }
};

std::string bytesOf(const SharedReplyRef& reply) {
  return reply ? reply->bytes : "<none>";
}

TEST(SharedRunTest, ARequestJoinsTheRunNotYetStartedNeverOneUnderWay) {
  OneLoop t;
  auto first = t.ask();  // alone: its run starts at once
  ASSERT_TRUE(t.runUntil([&] { return first->started; }));
  auto second = t.ask();  // leads run 2, which waits for run 1's end
  auto third = t.ask();   // joins run 2
  EXPECT_TRUE(second->led);
  EXPECT_FALSE(third->led);
  EXPECT_FALSE(::runUntil(
      *t.loop, [&] { return second->started; }, 100ms))
      << "a second run began while the first was under way";
  first->endRun();
  ASSERT_TRUE(t.runUntil([&] { return first->ended && second->started; }));
  EXPECT_EQ(bytesOf(first->got), "run 1");
  first->got.reset();
  auto fourth = t.ask();  // run 2 is under way: it leads run 3
  EXPECT_TRUE(fourth->led);
  second->endRun();
  ASSERT_TRUE(t.runUntil([&] { return third->ended && fourth->started; }));
  EXPECT_EQ(bytesOf(second->got), "run 2");
  EXPECT_EQ(third->got, second->got) << "one reply, held once, for both readers";
  EXPECT_EQ(t.budget.used(), 5u) << "counted once";
  fourth->endRun();
  ASSERT_TRUE(t.runUntil([&] { return fourth->ended.load(); }));
  EXPECT_EQ(bytesOf(fourth->got), "run 3");
  fourth->got.reset();
  second->got.reset();
  EXPECT_EQ(t.budget.used(), 5u) << "still read by the other";
  third->got.reset();
  EXPECT_EQ(t.budget.used(), 0u) << "released by its last reader";
}

TEST(SharedRunTest, ALeaderThatGoesLeavesItsRunToTheOthers) {
  OneLoop t;
  OneLoop::BehindARun asked = t.leaderGoneBehindARun();
  Asker &first = *asked.first, &leader = *asked.leader, &reader = *asked.reader;
  first.endRun();
  ASSERT_TRUE(t.runUntil([&] { return leader.started; }));
  leader.endRun();
  ASSERT_TRUE(t.runUntil([&] { return leader.ended && reader.ended; }));
  EXPECT_FALSE(leader.abandoned);
  EXPECT_EQ(leader.got, nullptr) << "nobody to answer";
  EXPECT_EQ(bytesOf(reader.got), "run 2");
}

TEST(SharedRunTest, TheLastReaderToGoEndsTheRunOrKeepsItFromStarting) {
  OneLoop t;
  OneLoop::BehindARun asked = t.leaderGoneBehindARun();
  Asker &first = *asked.first, &leader = *asked.leader, &reader = *asked.reader;
  reader.hangUp();
  ASSERT_TRUE(t.runUntil([&] { return leader.ended && reader.ended; }));
  EXPECT_FALSE(leader.started) << "a run nobody waits for started";
  first.hangUp();  // its own run, under way: abandoned
  ASSERT_TRUE(t.runUntil([&] { return first.ended.load(); }));
  EXPECT_TRUE(first.abandoned);
  EXPECT_EQ(t.runs.load(), 1);
}

// Readers on other loops take the reply from the leader's loop, and the last
// one of any loop frees it (ThreadSanitizer watches this).
TEST(SharedRunTest, ReadersOnOtherLoopsShareOneReply) {
  constexpr int kLoops = 4;
  constexpr int kReadersPerLoop = 8;
  SharedRuns shared{SharedRunBounds{1, 16}};
  SharedBudget budget{1024};
  std::atomic<int> runs{0};
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<std::unique_ptr<Mailbox>> mailboxes;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(newLoop());
    mailboxes.push_back(std::move(Mailbox::create(*loops.back()).value));
  }
  auto first = std::make_unique<Asker>(*loops[0], *mailboxes[0], shared, budget, runs);
  ASSERT_TRUE(runUntil(
      *loops[0], [&] { return first->started; }, kPatience));
  auto leader = std::make_unique<Asker>(*loops[0], *mailboxes[0], shared, budget, runs);
  std::vector<std::unique_ptr<Asker>> readers;
  for (int i = 1; i < kLoops; ++i) {
    for (int j = 0; j < kReadersPerLoop; ++j)
      readers.push_back(std::make_unique<Asker>(*loops[i], *mailboxes[i], shared, budget, runs));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 1; i < kLoops; ++i) {
    threads.emplace_back([&, i] {
      while (!done)
        ::runUntil(
            *loops[i], [&] { return done.load(); }, 100ms);
    });
  }
  first->endRun();
  ASSERT_TRUE(runUntil(
      *loops[0], [&] { return leader->started; }, kPatience));
  leader->endRun();
  ASSERT_TRUE(runUntil(
      *loops[0], [&] { return leader->ended.load(); }, kPatience));
  const SharedReplyRef reply = leader->got;
  leader->got.reset();
  const auto allEnded = [&] {
    for (auto& r : readers) {
      if (!r->ended) return false;
    }
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!allEnded() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  done = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(allEnded());
  for (auto& r : readers) {
    EXPECT_EQ(r->got, reply);
    r->got.reset();
  }
  first->got.reset();
  EXPECT_EQ(bytesOf(reply), "run 2");
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
