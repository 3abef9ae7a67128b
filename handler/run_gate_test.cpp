/*
 * Runs the gate on a real loop with socket pairs for clients, and reads the outcome from a shared
 * log of grants and refusals in the order they came. A Request is a client and its handler in one:
 * its coroutine waits in admitted(), then keeps its slot until its client end sends a byte or
 * closes. Wake-ups are delivered only while settle() or runUntil() runs the loop, so events caused
 * between two such calls meet in the same run.
 */
#include "handler/run_gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "loop/test_support.h"

namespace {

using namespace std::chrono_literals;

// One request of a user: it waits for a slot, notes what it got, and holds a
// granted slot until the test lets it go (a byte from its client) or the
// client hangs up.
class Request {
 public:
  Request(EventLoop& loop, RunGate& gate, uid_t uid, std::string name,
          std::vector<std::string>& log)
      : abandon_(loop) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    service_ = UniqueFd(ends[0]);
    client_ = UniqueFd(ends[1]);
    run(loop, gate, uid, std::move(name), log);
  }
  // The coroutine uses this object's alarm and sockets, so it must have ended by now.
  ~Request() { EXPECT_TRUE(ended_) << "still in the gate"; }

  void finish() { EXPECT_EQ(write(client_.get(), "x", 1), 1); }
  void hangUp() { client_.reset(); }
  const Alarm& abandon() const { return abandon_; }

 private:
  // `name` is kept in the coroutine's frame, while the loop, gate and log are references and must
  // outlive it.
  DetachedTask run(EventLoop& loop, RunGate& gate, uid_t uid, std::string name,
                   std::vector<std::string>& log) {
    Watch connection(loop, service_.get());
    connection.expireOnHangUp(&abandon_);
    {
      RunTicket ticket(gate, loop, uid, abandon_);
      Admission admission = co_await ticket.admitted(connection);
      if (admission.kind == Admission::granted) {
        log.push_back(name);
        // A closed client end counts as readable too, so a hang-up also ends the run.
        co_await connection.readable();
      } else {
        log.push_back(name + (admission.kind == Admission::gone ? " gone" : " " + admission.text));
      }
    }
    connection.expireOnHangUp(nullptr);
    ended_ = true;
  }

  Alarm abandon_;
  UniqueFd service_;
  UniqueFd client_;
  bool ended_ = false;
};

class RunGateTest : public ::testing::Test {
 protected:
  // Lets the loop deliver what is due.
  void settle() {
    stopAfter(*loop_, 20ms);
    ASSERT_FALSE(loop_->run());
  }

  // Requests and gates are locals of the tests, so they go before the loop they use.
  std::unique_ptr<EventLoop> loop_ = newLoop();
  std::vector<std::string> log_;
};

TEST_F(RunGateTest, BoundsPerUserAndInAllWithUsersTakenInTurn) {
  // Declared before the requests, so that it outlives their tickets, which lock it as they go.
  RunGate gate({/*perUser=*/2, /*total=*/3, /*replyBacklogPerUser=*/1024});
  std::vector<std::unique_ptr<Request>> a, b, c;
  for (int i = 1; i <= 4; ++i)
    a.push_back(std::make_unique<Request>(*loop_, gate, 1, "a" + std::to_string(i), log_));
  for (int i = 1; i <= 4; ++i)
    b.push_back(std::make_unique<Request>(*loop_, gate, 2, "b" + std::to_string(i), log_));
  c.push_back(std::make_unique<Request>(*loop_, gate, 3, "c1", log_));
  settle();
  // a1 and a2 fill user 1's bound of 2 and b1 takes the last of 3 slots; the six others wait.
  EXPECT_EQ(log_, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(gate.running(), 3u);
  EXPECT_EQ(gate.waiting(), 6u);

  // Each freed slot goes to the user whose turn it is, not to the one with most waiting.
  a[0]->finish();
  settle();
  b[0]->finish();
  settle();
  a[1]->finish();
  settle();
  // The turns stood at a, b, c. The slot of a1 went to a3 and moved a to the back; that of b1 went
  // to b2, and that of a2 to c1, whose user was then first.
  EXPECT_EQ(log_, (std::vector<std::string>{"a1", "a2", "b1", "a3", "b2", "c1"}));
  EXPECT_EQ(gate.running(), 3u);

  // Requests still waiting get their byte early; it stays unread in the socket, so each ends soon
  // after it is granted.
  for (auto* group : {&a, &b, &c})
    for (auto& r : *group) r->finish();
  EXPECT_TRUE(runUntil(
      *loop_, [&] { return gate.running() + gate.waiting() == 0; }, 200ms));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(log_.size(), 9u);
}

TEST_F(RunGateTest, ClientGoneWhileWaitingIsDroppedAndItsPlacePassedOn) {
  RunGate gate({1, 1, 1024});
  Request first(*loop_, gate, 1, "first", log_);
  Request leaving(*loop_, gate, 1, "leaving", log_);
  Request next(*loop_, gate, 1, "next", log_);
  settle();
  EXPECT_EQ(gate.waiting(), 2u);
  // Leaving the queue frees no slot: the count falls from 2 to 1 and `next` goes on waiting.
  leaving.hangUp();
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "leaving gone"}));
  EXPECT_EQ(gate.waiting(), 1u);
  // A running request whose client goes gives its slot back as it ends.
  first.hangUp();
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "leaving gone", "next"}));
  EXPECT_TRUE(first.abandon().expired());
  next.finish();
  settle();
  EXPECT_EQ(gate.running(), 0u);
}

// A slot freed in the turn its next waiter's client leaves is not granted to that client (its
// program would start only to be killed): it goes on to the one after.
TEST_F(RunGateTest, ASlotGrantedToAClientThatHasGoneIsPassedOn) {
  RunGate gate({1, 1, 1024});
  Request first(*loop_, gate, 1, "first", log_);
  Request leaving(*loop_, gate, 1, "leaving", log_);
  Request next(*loop_, gate, 1, "next", log_);
  settle();
  first.finish();
  // No settle() between the two, so the grant and the hang-up meet in one run, and the log is the
  // same whichever the loop sees first.
  leaving.hangUp();
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "leaving gone", "next"}));
  next.finish();
  settle();
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST_F(RunGateTest, ReplyBacklogPastItsBoundHoldsOnlyThatUser) {
  RunGate gate({4, 8, 100});
  // Exactly at the bound of 100, which already blocks; one byte less lets the request in.
  gate.chargeBacklog(1, 100);
  Request held(*loop_, gate, 1, "held", log_);
  Request other(*loop_, gate, 2, "other", log_);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"other"}));
  gate.releaseBacklog(1, 1);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"other", "held"}));
  gate.releaseBacklog(1, 99);
  held.finish();
  other.finish();
  settle();
  EXPECT_EQ(gate.running(), 0u);
}

TEST_F(RunGateTest, EndAllFromAnotherThreadAbandonsRunsAndRefusesTheRest) {
  RunGate gate({1, 1, 1024});
  Request running(*loop_, gate, 1, "running", log_);
  Request waiting(*loop_, gate, 2, "waiting", log_);
  settle();
  std::thread([&gate] { gate.endAll(); }).join();
  settle();
  EXPECT_TRUE(running.abandon().expired());
  Request later(*loop_, gate, 3, "later", log_);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"running", "waiting service is stopping",
                                            "later service is stopping"}));
  running.finish();
  settle();
  EXPECT_EQ(gate.running(), 0u);
}

TEST_F(RunGateTest, EndAllExpiresTheStopNoticesOnTheirLoop) {
  Result<std::unique_ptr<Mailbox>> mailbox = Mailbox::create(*loop_);
  ASSERT_TRUE(mailbox.ok()) << mailbox.err.text;
  RunGate gate({1, 1, 1024});
  gate.addLoop(*loop_, *mailbox.value);
  Alarm reading(*loop_);
  Alarm left(*loop_);
  reading.expireAfter(60s);
  left.expireAfter(60s);
  { const StopNotice gone(gate, *loop_, left); }
  const StopNotice notice(gate, *loop_, reading);
  EXPECT_FALSE(gate.ended());
  std::thread([&gate] { gate.endAll(); }).join();
  EXPECT_TRUE(gate.ended());
  EXPECT_FALSE(reading.expired()) << "expired from the other thread";
  settle();
  EXPECT_TRUE(reading.expired());
  EXPECT_FALSE(left.expired());
  // One made after the end expires at once.
  Alarm late(*loop_);
  late.expireAfter(60s);
  const StopNotice after(gate, *loop_, late);
  // No settle() is needed: with stopping_ set, the constructor expires the alarm itself.
  EXPECT_TRUE(late.expired());
}

}  // namespace
