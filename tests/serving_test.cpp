// Many clients at once, and clients that stall: each connection is served on its own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>

#include "tests/harness.h"

namespace e2e {
namespace {

// Each test starts its own service with only rm and chmod on its PATH, then checks replies against
// exact expected text. One test sends the same request from 1000 clients at once; the other leaves
// 20 connections unfinished while 100 further clients are answered. In both, the fixture directory
// is declared before the service, so it is destroyed after it.
std::unique_ptr<Service> startPlain(FixtureDir& dir) {
  dir.linkHost({"rm", "chmod"});
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  return startServing(opts);
}

TEST(Serving, ThousandConcurrentClientsAreAllAnswered) {
  FixtureDir dir;
  auto svc = startPlain(dir);
  ASSERT_TRUE(svc);
  const std::string create =
      R"({"action":"create_user","params":{"username":"a","password":"b","is_admin":true}})";
  for (const std::string& request : {std::string(R"({"action":"nothing"})"), create}) {
    CrowdResult crowd = askAtOnce(svc->socketPath(), request, 1000);
    const std::string expected =
        request == create ? "{\"success\":true,\"data\":null}\n" : std::string(kUnknownActionReply);
    size_t answered = 0;
    for (const std::string& reply : crowd.replies) answered += reply == expected;
    // The lambda runs only if the count is off, so a failure prints one sample reply instead of up
    // to 1000.
    EXPECT_EQ(answered, 1000u) << "first odd reply: " << [&] {
      for (const std::string& reply : crowd.replies)
        if (reply != expected) return reply;
      return std::string();
    }();
    RecordProperty("thousand_clients_ms", static_cast<int>(crowd.elapsed.count()));
    std::printf("1000 concurrent clients (%s): %lld ms\n", request.c_str(),
                static_cast<long long>(crowd.elapsed.count()));
  }
  EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"nothing"})"), kUnknownActionReply);
}

// Connections that send nothing, or half a request, hold only themselves up.
TEST(Serving, SilentClientsDoNotDelayOthers) {
  FixtureDir dir;
  auto svc = startPlain(dir);
  ASSERT_TRUE(svc);
  std::vector<Fd> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(connectTo(svc->socketPath()));
    ASSERT_TRUE(stalled.back().valid());
    // Odd indexes send a cut-off request and even ones stay silent, ten of each.
    if (i % 2) {
      ASSERT_TRUE(sendAll(stalled.back().get(), R"({"action":"get_)"));
    }
  }
  CrowdResult crowd = askAtOnce(svc->socketPath(), R"({"action":"nothing"})", 100, 20s);
  for (const std::string& reply : crowd.replies) EXPECT_EQ(reply, kUnknownActionReply);
  for (Fd& fd : stalled) {
    EXPECT_FALSE(readableWithin(fd.get(), 0ms));
  }

  // They are still served when they finish.
  for (size_t i = 0; i < stalled.size(); ++i) {
    // Closing only the sending side ends the request but leaves the socket open for reading the
    // reply.
    shutdown(stalled[i].get(), SHUT_WR);
    // Index 3 stopped mid-string, hence "unexpected EOF"; index 2 sent no bytes, hence "EOF".
    EXPECT_EQ(readToEnd(stalled[i].get()), failureReply(i % 2 ? "unexpected EOF" : "EOF"));
  }
}

}  // namespace
}  // namespace e2e
