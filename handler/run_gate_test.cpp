#include "handler/run_gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "handler/stop.h"
#include "loop/mailbox.h"
#include "loop/test_support.h"

namespace {

using namespace std::chrono_literals;

// One request of a user: it waits for a slot, notes what it got, and holds a
// granted slot until the test lets it go (a byte from its client) or the
// client hangs up.
class Request {
 public:
  Request(EventLoop& loop, RunGate& gate, Stop& stop, uid_t uid, std::string name,
          std::vector<std::string>& log)
      : abandon_(loop) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    service_ = UniqueFd(ends[0]);
    client_ = UniqueFd(ends[1]);
    run(loop, gate, stop, uid, std::move(name), log);
  }
  ~Request() { EXPECT_TRUE(ended_) << "still in the gate"; }

  void finish() { EXPECT_EQ(write(client_.get(), "x", 1), 1); }
  void hangUp() { client_.reset(); }
  const Alarm& abandon() const { return abandon_; }

 private:
  DetachedTask run(EventLoop& loop, RunGate& gate, Stop& stop, uid_t uid, std::string name,
                   std::vector<std::string>& log) {
    Watch connection(loop, service_.get());
    connection.expireOnHangUp(&abandon_);
    {
      RunTicket ticket(gate, stop, loop, uid, abandon_);
      Admission admission = co_await ticket.admitted(connection);
      if (admission.kind == Admission::granted) {
        log.push_back(name);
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

  // A gate that serves the test's loop.
  RunGate& gateOf(RunBounds bounds) {
    gates_.push_back(std::make_unique<RunGate>(bounds));
    gates_.back()->addLoop(*loop_, *mailbox_);
    return *gates_.back();
  }

  std::unique_ptr<EventLoop> loop_ = newLoop();
  std::unique_ptr<Mailbox> mailbox_ = std::move(Mailbox::create(*loop_).value);
  Stop stop_;
  std::vector<std::unique_ptr<RunGate>> gates_;
  std::vector<std::string> log_;

  void SetUp() override { stop_.addLoop(*loop_, *mailbox_); }
};

TEST_F(RunGateTest, BoundsPerUserAndInAllWithUsersTakenInTurn) {
  RunGate& gate = gateOf({/*perUser=*/2, /*total=*/3, /*replyBacklogPerUser=*/1024});
  std::vector<std::unique_ptr<Request>> a, b, c;
  for (int i = 1; i <= 4; ++i)
    a.push_back(std::make_unique<Request>(*loop_, gate, stop_, 1, "a" + std::to_string(i), log_));
  for (int i = 1; i <= 4; ++i)
    b.push_back(std::make_unique<Request>(*loop_, gate, stop_, 2, "b" + std::to_string(i), log_));
  c.push_back(std::make_unique<Request>(*loop_, gate, stop_, 3, "c1", log_));
  settle();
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
  EXPECT_EQ(log_, (std::vector<std::string>{"a1", "a2", "b1", "a3", "b2", "c1"}));
  EXPECT_EQ(gate.running(), 3u);

  for (auto* group : {&a, &b, &c})
    for (auto& r : *group) r->finish();
  EXPECT_TRUE(runUntil(
      *loop_, [&] { return gate.running() + gate.waiting() == 0; }, 200ms));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(log_.size(), 9u);
}

TEST_F(RunGateTest, ClientGoneWhileWaitingIsDroppedAndItsPlacePassedOn) {
  RunGate& gate = gateOf({1, 1, 1024});
  Request first(*loop_, gate, stop_, 1, "first", log_);
  Request leaving(*loop_, gate, stop_, 1, "leaving", log_);
  Request next(*loop_, gate, stop_, 1, "next", log_);
  settle();
  EXPECT_EQ(gate.waiting(), 2u);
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
  RunGate& gate = gateOf({1, 1, 1024});
  Request first(*loop_, gate, stop_, 1, "first", log_);
  Request leaving(*loop_, gate, stop_, 1, "leaving", log_);
  Request next(*loop_, gate, stop_, 1, "next", log_);
  settle();
  first.finish();
  leaving.hangUp();
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "leaving gone", "next"}));
  next.finish();
  settle();
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST_F(RunGateTest, ReplyBacklogPastItsBoundHoldsOnlyThatUser) {
  RunGate& gate = gateOf({4, 8, 100});
  gate.chargeBacklog(1, 100);
  Request held(*loop_, gate, stop_, 1, "held", log_);
  Request other(*loop_, gate, stop_, 2, "other", log_);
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

// At the end of the stop's grace, told from another thread, a request waiting for a slot and
// every later one are refused; the running one is its caller's to end.
TEST_F(RunGateTest, TheStopsEndRefusesWaitingAndLaterRequests) {
  RunGate& gate = gateOf({1, 1, 1024});
  Request running(*loop_, gate, stop_, 1, "running", log_);
  Request waiting(*loop_, gate, stop_, 2, "waiting", log_);
  settle();
  std::thread([this] { stop_.take(Stop::graceOver); }).join();
  settle();
  Request later(*loop_, gate, stop_, 3, "later", log_);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"running", "waiting service is stopping",
                                            "later service is stopping"}));
  running.finish();
  settle();
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
