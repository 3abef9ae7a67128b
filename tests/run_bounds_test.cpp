// What one host-program run may hold in the real service: its captured output up to the cap (a
// program that floods is killed at it, and the peak stays near it) and two descriptors while it
// runs; and what a program gets of the service's descriptors when many connections are open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "runner/own_clone/child_start.h"
#include "tests/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kSambaStatus = R"({"action":"get_samba_status"})";
constexpr long kCapKb = 256 * 1024;  // the service's output cap

std::unique_ptr<Service> startWithSmbstatus(FixtureDir& dir, std::string_view body) {
  dir.linkHost({"rm", "chmod", "bash", "yes", "sleep", "head", "tr"});
  dir.script("smbstatus", body);
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  return startServing(opts);
}

// 250 MiB of one byte, made by the program below.
std::string quarterGigabyteOf(const char* octal) {
  return std::string("exec head -c 262144000 /dev/zero | tr '\\0' '\\") + octal + "'";
}

TEST(OneRunBounds, FloodingProgramIsKilledAtTheCapAndThePeakStaysNearIt) {
  struct Case {
    const char* label;
    std::string smbstatus;
    size_t replyBytes;  // 0: "output too large"
  };
  // Bytes that escape to six each (\u003c, \ufffd) pass the bound in the reply, not in the
  // output; plain ones make a reply of the output's size.
  const Case cases[] = {
      {"the program itself floods", "exec yes", 0},
      {"a pipeline floods, the shell waits", "yes | head -c 2000000000\nexit 0", 0},
      {"250 MiB of <", quarterGigabyteOf("074"), 0},
      {"250 MiB of 0xFF", quarterGigabyteOf("377"), 0},
      {"250 MiB of a", quarterGigabyteOf("141"), 262144000 + successReply("").size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureDir dir;
    auto svc = startWithSmbstatus(dir, c.smbstatus);
    ASSERT_TRUE(svc);
    const long idleKb = statusKb(svc->pid(), "VmRSS");
    const std::string reply = roundTrip(svc->socketPath(), kSambaStatus, Ending::shutdownWrite,
                                        serviceSlowed() ? 240s : 60s);
    if (c.replyBytes == 0) {
      EXPECT_EQ(reply, failureReply("output too large"));
    } else {
      EXPECT_EQ(reply.size(), c.replyBytes) << reply.substr(0, 100);
    }
    EXPECT_TRUE(waitUntil(patience(5s), [&] { return childrenOf(svc->pid()).empty(); }));
    const long peakKb = statusKb(svc->pid(), "VmHWM");
    std::cout << c.label << ": service peak " << peakKb / 1024 << " MiB (idle " << idleKb / 1024
              << " MiB) for a cap of " << kCapKb / 1024 << " MiB\n";
    // Unbounded, this went to 8.4 GiB; 250 MiB of < to 1.8 GiB when the end of the output was
    // escaped at once; doubling past the cap would show as 512 MiB.
    if (!serviceSlowed()) {
      EXPECT_LT(peakKb - idleKb, kCapKb * 3 / 2);
    }
    // Still serving, with the memory gone back.
    EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"nothing"})"), kUnknownActionReply);
    if (!serviceSlowed()) {
      EXPECT_LT(statusKb(svc->pid(), "VmRSS") - idleKb, kCapKb / 4);
    }
  }
}

// The client's socket and the output pipe.
TEST(OneRunBounds, RunningProgramHoldsTwoDescriptors) {
  FixtureDir dir;
  auto svc = startWithSmbstatus(dir, "exec sleep 1.5");
  ASSERT_TRUE(svc);
  const int idle = settledFdCount(svc->pid());
  Fd conn = connectTo(svc->socketPath());
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(sendAll(conn.get(), kSambaStatus));
  const int running = waitForFdCount(svc->pid(), idle + 2, 3s);
  EXPECT_EQ(running, idle + 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countOpenFds(svc->pid()), idle + 2);
  std::optional<std::string> reply = readToEnd(conn.get());
  EXPECT_EQ(reply, std::optional<std::string>("{\"success\":true,\"data\":\"\"}\n"));
  conn.reset();
  EXPECT_EQ(waitForFdCount(svc->pid(), idle), idle);
}

// With over a thousand connections open, a program still gets a descriptor table of its own
// sized for a few descriptors, not a copy of the service's. Only the runner's own clone can do
// that: started through the C library, a child copies the whole table.
TEST(OneRunBounds, ProgramGetsASmallTableWhileManyConnectionsAreOpen) {
  E2E_SKIP_UNLESS_ROOT("connecting as two user ids (1,200 connections, past one user's cap)");
  if (!kOwnClone) GTEST_SKIP() << "programs are started through the C library here";
  FixtureDir dir;
  dir.linkHost({"grep"});
  auto svc = startWithSmbstatus(dir, "exec grep FDSize /proc/self/status");
  ASSERT_TRUE(svc);
  const int idle = settledFdCount(svc->pid());
  std::vector<Fd> first = connectAs(20001, svc->socketPath(), 600);
  std::vector<Fd> second = connectAs(20002, svc->socketPath(), 600);
  ASSERT_EQ(first.size() + second.size(), 1200u);
  ASSERT_GE(waitForFdCount(svc->pid(), idle + 1200, 5s), idle + 1200);
  const std::string reply = roundTrip(svc->socketPath(), kSambaStatus);
  const std::string prefix = R"({"success":true,"data":"FDSize:\t)";
  ASSERT_EQ(reply.rfind(prefix, 0), 0u) << reply;
  EXPECT_LT(std::stoi(reply.substr(prefix.size())), 1024) << reply;
}

}  // namespace
}  // namespace e2e
