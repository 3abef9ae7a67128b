// A service started under a low descriptor limit keeps the descriptors its runs need at their
// bound: connections past what is left are refused with "too many connections", and every run
// admitted is answered, none failing for want of a descriptor.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kUsers = R"({"action":"get_users"})";
const std::string kAccount = "u:x:1000:1000::/:/bin/sh";

TEST(DescriptorLimit, ConnectionsPastTheReserveAreRefusedAndEveryRunIsAnswered) {
  FixtureDir dir;
  ServiceOptions opts;
  dir.linkHost({"rm", "chmod", "bash", "awk", "sleep"});
  dir.script("getent", "sleep 0.05; echo '" + kAccount + "'");
  opts.env = {"PATH=" + dir.path()};
  opts.fileLimit = FileLimit{256, 256};
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  // Twenty users at once where other user ids exist; else ours alone.
  std::vector<Fd> conns;
  if (ownUserNamespace()) {
    for (int i = 0; i < 600; ++i) conns.push_back(connectTo(svc->socketPath()));
  } else {
    for (uid_t uid = 5000; uid < 5020; ++uid) {
      for (Fd& fd : connectAs(uid, svc->socketPath(), 100)) conns.push_back(std::move(fd));
    }
  }
  for (Fd& fd : conns) {
    if (fd.valid() && sendAll(fd.get(), kUsers)) shutdown(fd.get(), SHUT_WR);
  }
  std::map<std::string, int> replies;
  for (Fd& fd : conns) {
    ++replies[fd.valid() ? readToEnd(fd.get(), patience(60s)).value_or("<no reply in time>")
                         : "<connect failed>"];
  }
  const std::string answered = successReply(kAccount + "\\n");
  const std::string refused = failureReply("too many connections");
  std::printf("%zu connections under a limit of 256: %d answered, %d refused\n", conns.size(),
              replies[answered], replies[refused]);
  for (const auto& [reply, count] : replies) {
    if (reply != answered && reply != refused) ADD_FAILURE() << count << " times: " << reply;
  }
  EXPECT_GT(replies[answered], 0);
  EXPECT_TRUE(svc->running());
  EXPECT_EQ(roundTrip(svc->socketPath(), kUsers), answered);
}

}  // namespace
}  // namespace e2e
