#include "handler/connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "loop/alarm.h"
#include "loop/mailbox.h"
#include "loop/test_support.h"
#include "loop/watch.h"
#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;

SharedBudget budget(256 * 1024 * 1024);
RunGate runs({8, 64, 64 * 1024 * 1024});
SharedBudget outputs(512 * 1024 * 1024);
DescriptorCloser passed(256, 1024);
SharedRuns sharedRuns({8, 16});
constexpr std::string_view kAddress = "/run/usermgmt-test.sock";
const RequestLimits kLimits{
    16 * 1024 * 1024,       10000, 64 * 1024, 16 * 1024, 60s,       budget, runs,
    RunLimits{1024 * 1024}, 60s,   outputs,   passed,    sharedRuns};

// Reads the client's end until the service side closes it, then stops the loop.
DetachedTask readToEnd(EventLoop& loop, int fd, std::string& out, bool& done) {
  Watch watch(loop, fd);
  Alarm limit(loop);
  limit.expireAfter(20s);
  for (;;) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN || co_await watch.readable(&limit) != Wake::ready) {
      out += errno == EAGAIN ? "<no end>" : "<read failed>";
      break;
    }
  }
  done = true;
  loop.stop();
}

// A fixture program first on PATH for the life of the object.
class FixtureOnPath {
 public:
  FixtureOnPath(const std::string& name, const std::string& body) {
    dir_.writeFile(name, "#!/bin/sh\n" + body, 0755);
  }

 private:
  TempDir dir_;
  const ScopedEnv path_{"PATH", dir_.path().c_str()};
};

// One connection served by handleConnection; the test plays the client.
class Connection {
 public:
  explicit Connection(ConnectionCounts& counts) : counts_(counts) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    service_ = UniqueFd(fds[0]);
    client_ = fds[1];
    loop_ = newLoop();
    Result<std::unique_ptr<Mailbox>> mailbox = Mailbox::create(*loop_);
    EXPECT_TRUE(mailbox.ok()) << mailbox.err.text;
    mailbox_ = std::move(mailbox.value);
    runs.addLoop(*loop_, *mailbox_);
    stop_ = std::make_unique<Stop>();
    stop_->addLoop(*loop_, *mailbox_);
    runner_ = std::make_unique<ChildRunner>(*loop_, shared_);
    ofLoop_ = std::make_unique<LoopServing>(LoopServing{*runner_, buffers_});
  }
  ~Connection() { close(client_); }

  // Only as much as the socket buffer holds: the loop runs later.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(client_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void endSending() { EXPECT_EQ(shutdown(client_, SHUT_WR), 0); }

  // Serves the connection; all the client receives until the close.
  std::string serve(const RequestLimits& limits = kLimits) {
    Result<ConnectionSlot> slot = counts_.admit(getuid());
    EXPECT_TRUE(slot.ok()) << slot.err.text;
    const Serving serving{kAddress, limits, *stop_};  // outlives the connection
    handleConnection(*loop_, *ofLoop_, std::move(service_), std::move(slot.value), serving);
    return receive();
  }

  // Serves the connection while the client, once the reply has begun to
  // arrive, reads nothing for `idle`; then all the client receives until the close.
  // `meanwhile` is called as the idle time begins.
  std::string serveReadingLate(
      const RequestLimits& limits, std::chrono::milliseconds idle,
      const std::function<void()>& meanwhile = [] {}) {
    Result<ConnectionSlot> slot = counts_.admit(getuid());
    EXPECT_TRUE(slot.ok()) << slot.err.text;
    const Serving serving{kAddress, limits, *stop_};  // outlives the connection
    handleConnection(*loop_, *ofLoop_, std::move(service_), std::move(slot.value), serving);
    pollfd arrived{client_, POLLIN, 0};
    EXPECT_TRUE(runUntil(
        *loop_, [&] { return poll(&arrived, 1, 0) != 0; }, 20s));
    meanwhile();
    stopAfter(*loop_, idle);
    EXPECT_FALSE(loop_->run());
    return receive();
  }

  EventLoop& loop() { return *loop_; }
  Mailbox& mailbox() { return *mailbox_; }
  Stop& stop() { return *stop_; }

  std::string refuse(std::string_view text) {
    refuseConnection(std::move(service_), 0, text, kLimits, buffers_);
    return receive();
  }

 private:
  std::string receive() {
    std::string got;
    bool done = false;
    readToEnd(*loop_, client_, got, done);
    if (!done) loop_->run();
    return got;
  }

  ConnectionCounts& counts_;
  RunnerShared shared_{testRunnerBounds()};
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<Mailbox> mailbox_;     // the loop's, as the service makes one beside each loop
  std::unique_ptr<Stop> stop_;           // the service's, here of this connection's loop alone
  std::unique_ptr<ChildRunner> runner_;  // the loop's, as the service makes one beside each loop
  ReadBuffers buffers_{kLimits.readBufferBytes};  // the same
  std::unique_ptr<LoopServing> ofLoop_;           // made of the two above
  UniqueFd service_;                              // the handler's once it serves
  int client_ = -1;
};

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionCounts counts_{4, 4};
};

TEST_F(ConnectionTest, AnswersOneRequestAtOnceAndCloses) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"action":"nothing"})", "{\"success\":false,\"data\":null}\n"},
      {"{}", "{\"success\":false,\"data\":null}\n"},
      {"  \n\t{\"action\":\"GET_USERS\"}", "{\"success\":false,\"data\":null}\n"},
      {"null ", "{\"success\":false,\"data\":null}\n"},
      {R"({"action":"create_user","params":{"username":"a","password":"b","is_admin":true}})",
       "{\"success\":true,\"data\":null}\n"},
      {R"({"action":"nothing"}{"action":"create_user"})", "{\"success\":false,\"data\":null}\n"},
      {R"({"action":"nothing"}xyz)", "{\"success\":false,\"data\":null}\n"},
      {"{\"a\":1,}",
       "{\"success\":false,\"data\":null,\"error\":\"invalid character '}' looking for beginning "
       "of object key string\"}\n"},
      {"<",
       "{\"success\":false,\"data\":null,\"error\":\"invalid character '\\u003c' looking for "
       "beginning of value\"}\n"},
  };
  for (const Case& c : cases) {
    Connection conn(counts_);
    // The client keeps its side open: the reply must not wait for its end.
    conn.send(c.request);
    EXPECT_EQ(conn.serve(), c.reply) << c.request;
    EXPECT_EQ(counts_.open(), 0u);
  }
}

TEST_F(ConnectionTest, EndOfStreamBeforeOrInsideTheRequest) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"", "{\"success\":false,\"data\":null,\"error\":\"EOF\"}\n"},
      {" \n", "{\"success\":false,\"data\":null,\"error\":\"EOF\"}\n"},
      {"{\"action\":", "{\"success\":false,\"data\":null,\"error\":\"unexpected EOF\"}\n"},
      {"null", "{\"success\":false,\"data\":null}\n"},
  };
  for (const Case& c : cases) {
    Connection conn(counts_);
    conn.send(c.request);
    conn.endSending();
    EXPECT_EQ(conn.serve(), c.reply) << c.request;
  }
}

// What arrives is held to its limits: its size (leading whitespace aside) and its time.
TEST_F(ConnectionTest, RequestPastItsLimitIsRefused) {
  const RequestLimits small{1024,
                            kLimits.maxNesting,
                            kLimits.readBufferBytes,
                            kLimits.freeBufferedBytes,
                            60s,
                            budget,
                            runs,
                            kLimits.run,
                            60s,
                            outputs,
                            passed,
                            sharedRuns};
  const RequestLimits brief{kLimits.maxBufferedBytes,
                            kLimits.maxNesting,
                            kLimits.readBufferBytes,
                            kLimits.freeBufferedBytes,
                            50ms,
                            budget,
                            runs,
                            kLimits.run,
                            60s,
                            outputs,
                            passed,
                            sharedRuns};
  struct Case {
    const char* name;
    const RequestLimits& limits;
    std::string sent;
    std::string reply;
  };
  const Case cases[] = {
      {"past the size cap", small, "{\"action\":\"" + std::string(4096, 'a'),
       "{\"success\":false,\"data\":null,\"error\":\"request too large\"}\n"},
      {"leading whitespace is not counted", small, std::string(4096, ' ') + "{}",
       "{\"success\":false,\"data\":null}\n"},
      {"not complete in time", brief, "{\"action\"",
       "{\"success\":false,\"data\":null,\"error\":\"request timed out\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(counts_);
    conn.send(c.sent);
    EXPECT_EQ(conn.serve(c.limits), c.reply);
    EXPECT_EQ(counts_.open(), 0u);
  }
}

TEST_F(ConnectionTest, LargeRequestsShareOneBudgetWhileSmallOnesAreServed) {
  SharedBudget tight(2048);
  const RequestLimits limits{kLimits.maxBufferedBytes,
                             kLimits.maxNesting,
                             kLimits.readBufferBytes,
                             64,
                             60s,
                             tight,
                             runs,
                             kLimits.run,
                             60s,
                             outputs,
                             passed,
                             sharedRuns};
  Claim<SharedBudget> other(tight);
  ASSERT_TRUE(other.set(2048));  // another connection holds the whole shared part
  Connection large(counts_);
  large.send("{\"action\":\"" + std::string(4096, 'a'));
  EXPECT_EQ(large.serve(limits),
            "{\"success\":false,\"data\":null,\"error\":\"too many large requests at once\"}\n");
  Connection small(counts_);
  small.send(R"({"action":"nothing"})");
  small.endSending();
  EXPECT_EQ(small.serve(limits), "{\"success\":false,\"data\":null}\n");
}

// At the end of the stop's grace a connection still waiting for its request is
// answered at once; one whose request has arrived whole is answered as always.
TEST_F(ConnectionTest, WaitingForTheRequestAtTheStopsEndIsAnsweredAtOnce) {
  const std::string stopping =
      "{\"success\":false,\"data\":null,\"error\":\"service is stopping\"}\n";
  struct Case {
    const char* name;
    std::string sent;
    bool endedDuringTheWait;  // else before the connection is served
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", true, stopping},
      {"part of a request", "{\"action\"", true, stopping},
      {"nothing sent, ended before", "", false, stopping},
      {"a whole request", "{\"action\":\"nothing\"}", false, "{\"success\":false,\"data\":null}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(counts_);
    RunGate gate({8, 64, 1024});
    gate.addLoop(conn.loop(), conn.mailbox());
    const RequestLimits limits{kLimits.maxBufferedBytes,
                               kLimits.maxNesting,
                               kLimits.readBufferBytes,
                               kLimits.freeBufferedBytes,
                               60s,
                               budget,
                               gate,
                               kLimits.run,
                               60s,
                               outputs,
                               passed,
                               sharedRuns};
    conn.send(c.sent);
    if (!c.endedDuringTheWait) conn.stop().take(Stop::graceOver);
    std::thread ending([&] {
      std::this_thread::sleep_for(100ms);
      conn.stop().take(Stop::graceOver);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.serve(limits), c.reply);
    ending.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(counts_.open(), 0u);
  }
}

// A reply its peer does not take, in time or by the end of the stop's grace, is
// dropped with its connection, and nothing of it stays charged.
TEST_F(ConnectionTest, ReplyNotTakenIsDroppedWithItsConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds replyTaken;
    bool stopEndsMeanwhile;
  };
  const Case cases[] = {
      {"not taken in time", 100ms, false},
      {"not taken by the stop's end", 60s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 4 MB of zero bytes: a reply of 24 MB once each is escaped, far more than a socket holds.
    FixtureOnPath program("smbstatus", "exec /usr/bin/head -c 4000000 /dev/zero\n");
    Connection conn(counts_);
    RunGate gate({1, 1, 1});
    gate.addLoop(conn.loop(), conn.mailbox());
    // The reply's data is bounded as the output is: room for all 24 MB.
    const RequestLimits limits{kLimits.maxBufferedBytes,
                               kLimits.maxNesting,
                               kLimits.readBufferBytes,
                               kLimits.freeBufferedBytes,
                               60s,
                               budget,
                               gate,
                               RunLimits{32'000'000},
                               c.replyTaken,
                               outputs,
                               passed,
                               sharedRuns};
    conn.send(R"({"action":"get_samba_status"})");
    std::string got = conn.serveReadingLate(limits, 500ms, [&] {
      if (c.stopEndsMeanwhile) conn.stop().take(Stop::graceOver);
    });
    EXPECT_EQ(got.rfind("{\"success\":true,\"data\":\"\\u0000", 0), 0u) << got.substr(0, 40);
    EXPECT_LT(got.size(), 24'000'000u) << "the whole reply came";
    EXPECT_EQ(gate.running(), 0u);
    EXPECT_EQ(counts_.open(), 0u);
    // With a backlog bound of one byte, a run of the same user now waits only if a byte of
    // the dropped reply is still charged; the next connection has a stop of its own.
    FixtureOnPath small("smbstatus", "echo ok\n");
    Connection next(counts_);
    gate.addLoop(next.loop(), next.mailbox());
    next.send(R"({"action":"get_samba_status"})");
    EXPECT_EQ(next.serve(limits), "{\"success\":true,\"data\":\"ok\\n\"}\n")
        << "the dropped reply is still charged";
  }
}

TEST_F(ConnectionTest, RefusedConnectionGetsItsTextAndTheEnd) {
  Connection conn(counts_);
  conn.send(R"({"action":"get_users"})");
  EXPECT_EQ(conn.refuse("too many connections for this user"),
            "{\"success\":false,\"data\":null,\"error\":\"too many connections for this user\"}\n");
}

}  // namespace
