#include "client/ask_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "base/unique_fd.h"

namespace {

// A socket path in a fresh directory, removed afterwards.
struct TempSocketPath {
  TempDir dir;
  const std::string path = dir.at("test.sock");
};

int boundSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
  return fd;
}

// Serves one connection: reads the request to its end (or, when `readRequest` is false, only
// waits for its first byte and leaves it unread, so that the close resets the connection), then
// sends `reply` and closes.
struct OneShotServer {
  int listener;
  std::string received;
  std::thread thread;

  OneShotServer(const std::string& path, std::string reply, bool readRequest = true)
      : listener(boundSocket(path)) {
    listen(listener, 1);
    thread = std::thread([this, reply = std::move(reply), readRequest] {
      int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      // Bounded: a client that never ends its request fails the test instead of hanging it.
      timeval limit{5, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char chunk[4096];
      if (!readRequest) {
        pollfd first{conn, POLLIN, 0};
        poll(&first, 1, 5000);
      }
      for (ssize_t n; readRequest && (n = read(conn, chunk, sizeof chunk)) > 0;)
        received.append(chunk, n);
      for (std::string_view rest = reply; !rest.empty();) {
        ssize_t n = write(conn, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(n);
      }
      close(conn);
    });
  }
  ~OneShotServer() {
    if (thread.joinable()) thread.join();
    close(listener);
  }
};

TEST(AskService, SendsTheWholeRequestAndReadsTheReplyToTheEnd) {
  TempSocketPath where;
  // Larger than any socket buffer, so the reply comes in many reads.
  std::string reply = "{\"success\":true,\"data\":\"" + std::string(3 << 20, 'a') + "\"}\n";
  OneShotServer server(where.path, reply);
  // The server reads to the end of the stream: it sees one only because the
  // client shuts down its sending side after the request.
  Result<std::string> got =
      askService(where.path, R"({"action":"get_users"})", std::chrono::seconds{0});
  server.thread.join();
  ASSERT_TRUE(got.ok()) << got.err.text;
  EXPECT_EQ(got.value, reply);
  EXPECT_EQ(server.received, R"({"action":"get_users"})");
}

TEST(AskService, NamesTheSocketWhenTheServiceCannotBeReached) {
  TempSocketPath where;
  EXPECT_EQ(askService(where.path, "{}", std::chrono::seconds{30}).err.text,
            "cannot reach " + where.path + ": no such file or directory");

  int bound = boundSocket(where.path);  // bound but not listening
  EXPECT_EQ(askService(where.path, "{}", std::chrono::seconds{30}).err.text,
            "cannot reach " + where.path + ": connection refused");
  close(bound);

  std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  EXPECT_EQ(askService(tooLong, "{}", std::chrono::seconds{30}).err.text,
            "cannot reach " + tooLong + ": file name too long");
}

TEST(AskService, AConnectionClosedOrResetWithoutAReplyIsAFailure) {
  for (bool readRequest : {true, false}) {
    SCOPED_TRACE(readRequest ? "closed" : "reset");
    TempSocketPath where;
    OneShotServer server(where.path, "", readRequest);
    EXPECT_EQ(askService(where.path, "{}", std::chrono::seconds{30}).err.text,
              "no reply from " + where.path);
  }
}

// A service that answers at once and closes without reading the request (as it refuses a
// connection over a cap): the reset that follows the reply ends it as the end of stream would.
TEST(AskService, AReplyBeforeTheRequestWasReadIsTheReply) {
  TempSocketPath where;
  const std::string reply =
      "{\"success\":false,\"data\":null,\"error\":\"too many connections\"}\n";
  OneShotServer server(where.path, reply, false);
  Result<std::string> got =
      askService(where.path, std::string(100000, ' ') + "{}", std::chrono::seconds{30});
  ASSERT_TRUE(got.ok()) << got.err.text;
  EXPECT_EQ(got.value, reply);
}

// A service that never answers (the connection waits in a queue nothing accepts from), or whose
// queue is full so that the connect itself waits: either way the time limit ends the wait.
TEST(AskService, NoReplyWithinTheTimeLimitIsAFailureSayingSo) {
  using Clock = std::chrono::steady_clock;
  TempSocketPath where;
  int listener = boundSocket(where.path);
  ASSERT_EQ(listen(listener, 0), 0);
  const std::string late = "no reply from " + where.path + " within 1 s";

  auto started = Clock::now();
  EXPECT_EQ(askService(where.path, "{}", std::chrono::seconds{1}).err.text, late);
  auto waited = Clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds{900});
  EXPECT_LT(waited, std::chrono::seconds{10});

  std::vector<UniqueFd> queued;  // the queue holds as many as the kernel allows for backlog 0
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, where.path.c_str(), where.path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }
  started = Clock::now();
  EXPECT_EQ(askService(where.path, "{}", std::chrono::seconds{1}).err.text, late);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds{10});
  close(listener);
}

}  // namespace
