// Host programs run side by side: a slow one delays only its own client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

std::unique_ptr<Service> startWithSleepySmbstatus(FixtureDir& dir, int seconds) {
  dir.linkHost({"rm", "chmod", "sleep", "bash", "awk"});
  dir.script("smbstatus", "sleep " + std::to_string(seconds) + "; printf done");
  dir.script("getent", "printf 'ann:x:1000:1000::/home/ann:/bin/sh\\n'");
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  return startServing(opts);
}

TEST(HostQueryCrowd, HundredSleepyRunsAtOnce) {
  E2E_SKIP_UNLESS_ROOT("connecting as 13 user ids");
  FixtureDir dir;
  auto svc = startWithSleepySmbstatus(dir, 1);
  ASSERT_TRUE(svc);
  // Spread over user ids at 8 each, the per-user bound on runs at once.
  constexpr size_t kClients = 100;
  constexpr size_t kPerUser = 8;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Fd> clients;
  for (uid_t uid = 5000; clients.size() < kClients; ++uid) {
    for (Fd& fd : connectAs(uid, svc->socketPath(), std::min(kPerUser, kClients - clients.size())))
      clients.push_back(std::move(fd));
  }
  for (Fd& fd : clients) ASSERT_TRUE(sendAll(fd.get(), R"({"action":"get_samba_status"})"));
  for (Fd& fd : clients) EXPECT_EQ(readToEnd(fd.get(), 60s), successReply("done"));
  auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("hundred_sleepy_clients_ms", static_cast<int>(elapsed.count()));
  std::printf("100 clients of 13 users, of a 1 s smbstatus: %lld ms\n",
              static_cast<long long>(elapsed.count()));
  // One at a time would take 100 s; this bound only catches runs being serialized.
  EXPECT_LT(elapsed, 10s);
  EXPECT_TRUE(childrenOf(svc->pid()).empty());
}

TEST(HostQueryCrowd, SlowProgramDelaysOnlyItsOwnClient) {
  FixtureDir dir;
  auto svc = startWithSleepySmbstatus(dir, 5);  // far longer than the quick ones need
  ASSERT_TRUE(svc);
  Fd slow = connectTo(svc->socketPath());
  ASSERT_TRUE(slow.valid());
  ASSERT_TRUE(sendAll(slow.get(), R"({"action":"get_samba_status"})"));
  CrowdResult crowd = askAtOnce(svc->socketPath(), R"({"action":"get_users"})", 20);
  for (const std::string& reply : crowd.replies)
    EXPECT_EQ(reply, successReply("ann:x:1000:1000::/home/ann:/bin/sh\\n"));
  EXPECT_FALSE(readableWithin(slow.get(), 0ms)) << "the slow reply came before the quick ones";
  EXPECT_EQ(readToEnd(slow.get()), successReply("done"));
}

}  // namespace
}  // namespace e2e
