// The service in a memory cgroup of its own, as a unit's MemoryMax= puts it: under large outputs
// at once and large requests it answers every client (some runs failing with "output too large")
// and the kernel's OOM killer never ends it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The value after `key` in a file of "key value" lines; -1 when absent.
long keyed(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string name; lines >> name;) {
    long value = -1;
    lines >> value;
    if (name == key) return value;
  }
  return -1;
}

// A memory cgroup below the test's own (cgroup v2's memory.max where the host has it, else v1's
// memory.limit_in_bytes), removed when it goes.
class MemoryCgroup {
 public:
  // nullptr, with the reason in `whyNot`, when neither can be made and limited here.
  static std::unique_ptr<MemoryCgroup> create(size_t limit, std::string& whyNot) {
    const std::string name =
        "usermgmt-test-" + std::to_string(getpid()) + "-" + std::to_string(serial_++);
    std::istringstream own(readText("/proc/self/cgroup"));
    std::string v1Path, v2Path;
    for (std::string line; std::getline(own, line);) {
      if (line.rfind("0::", 0) == 0) v2Path = line.substr(3);
      const size_t memory = line.find(":memory:");
      if (memory != std::string::npos) v1Path = line.substr(memory + 8);
    }
    std::unique_ptr<MemoryCgroup> group(new MemoryCgroup());
    if (readText("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos) {
      group->dir_ = fs::path("/sys/fs/cgroup" + v2Path) / name;
      group->v2_ = true;
    } else if (!v1Path.empty() && fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
      group->dir_ = fs::path("/sys/fs/cgroup/memory" + v1Path) / name;
    } else {
      whyNot = "no memory cgroup controller (v2 memory.max or v1 memory.limit_in_bytes)";
      return nullptr;
    }
    std::error_code err;
    if (!fs::create_directory(group->dir_, err)) {
      whyNot = "cannot make " + group->dir_.string() + ": " + err.message();
      return nullptr;
    }
    group->made_ = true;
    if (!writeText(group->dir_ / (group->v2_ ? "memory.max" : "memory.limit_in_bytes"),
                   std::to_string(limit))) {
      whyNot = "cannot set the memory limit of " + group->dir_.string();
      return nullptr;
    }
    return group;
  }

  ~MemoryCgroup() {
    if (!made_) return;
    // Its processes are gone (or ending) by now; an ending one holds the directory a moment.
    waitUntil(patience(5s), [&] { return rmdir(dir_.c_str()) == 0 || errno == ENOENT; });
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  std::string procs() const { return (dir_ / "cgroup.procs").string(); }
  // As systemctl set-property MemoryMax= does while the unit runs.
  bool setLimit(size_t limit) const {
    return writeText(dir_ / (v2_ ? "memory.max" : "memory.limit_in_bytes"), std::to_string(limit));
  }
  long oomKills() const {
    return keyed(readText(dir_ / (v2_ ? "memory.events" : "memory.oom_control")), "oom_kill");
  }
  long peakMiB() const {
    const std::string text = readText(dir_ / (v2_ ? "memory.peak" : "memory.max_usage_in_bytes"));
    return text.empty() ? -1 : std::stol(text) / static_cast<long>(kMiB);
  }

 private:
  MemoryCgroup() = default;
  static inline int serial_ = 0;
  fs::path dir_;
  bool v2_ = false;
  bool made_ = false;
};

// A reply read to its end without keeping it: its size and its first bytes.
struct Counted {
  size_t bytes = 0;
  std::string head;
  bool ended = false;
};

Counted askCounting(const std::string& path, const std::string& request) {
  Counted got;
  Fd fd = connectTo(path);
  if (!fd.valid() || !sendAll(fd.get(), request) || shutdown(fd.get(), SHUT_WR) != 0) return got;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1) return got;
    const ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n <= 0) {
      got.ended = n == 0;
      return got;
    }
    if (got.head.size() < 80) got.head.append(buffer.data(), std::min<size_t>(80, n));
    got.bytes += static_cast<size_t>(n);
  }
}

struct Load {
  const char* name;
  size_t limit;        // the cgroup's
  size_t outputBytes;  // of each run
  int runs;            // at once
  int largeRequests;   // of 16 MiB each, at the same time
};

TEST(MemoryCgroup, LargeOutputsAndRequestsAtOnceAreAnsweredAndTheServiceLives) {
  if (underSanitizers()) GTEST_SKIP() << "sanitizer runtimes change the memory figures";
  if (underEmulation())
    GTEST_SKIP() << "the emulator's own memory (its code cache) counts in the cgroup";
  const Load loads[] = {
      {"two 100 MiB outputs in 300 MiB", 300 * kMiB, 100 * kMiB, 2, 0},
      {"six 200 MiB outputs and eight 16 MiB requests in 1 GiB", 1024 * kMiB, 200 * kMiB, 6, 8},
  };
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    std::string whyNot;
    std::unique_ptr<MemoryCgroup> group = MemoryCgroup::create(load.limit, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    FixtureDir dir;
    dir.linkHost({"rm", "chmod", "head", "tr"});
    dir.script("smbstatus",
               "exec head -c " + std::to_string(load.outputBytes) + " /dev/zero | tr '\\0' a");
    ServiceOptions opts;
    opts.env = {"PATH=" + dir.path()};
    opts.cgroupProcs = group->procs();
    auto svc = startServing(opts);
    ASSERT_TRUE(svc);
    const std::string path = svc->socketPath();

    std::vector<Counted> outputs(static_cast<size_t>(load.runs));
    std::vector<std::string> requests(static_cast<size_t>(load.largeRequests));
    const std::string large =
        R"({"action":"nothing","params":{"pad":")" + std::string(16 * kMiB - 4096, 'x') + "\"}}";
    std::vector<std::thread> clients;
    for (Counted& out : outputs) {
      clients.emplace_back([&] { out = askCounting(path, R"({"action":"get_samba_status"})"); });
    }
    for (std::string& reply : requests) {
      clients.emplace_back([&] { reply = roundTrip(path, large, Ending::shutdownWrite, 60s); });
    }
    for (std::thread& client : clients) client.join();

    const size_t whole = load.outputBytes + successReply("").size();
    int answered = 0, tooLarge = 0;
    for (const Counted& out : outputs) {
      if (out.ended && out.bytes == whole) ++answered;
      if (out.ended && out.head == failureReply("output too large")) ++tooLarge;
    }
    std::printf(
        "%s: %d whole replies, %d \"output too large\"; cgroup peak %ld MiB, OOM kills %ld\n",
        load.name, answered, tooLarge, group->peakMiB(), group->oomKills());
    EXPECT_EQ(answered + tooLarge, load.runs) << "a client got neither";
    for (const std::string& reply : requests) EXPECT_EQ(reply, kUnknownActionReply);
    // Six at once pass the 512 MiB the replies may hold in all.
    if (load.runs * load.outputBytes > 512 * kMiB) {
      EXPECT_GT(tooLarge, 0);
    }
    EXPECT_EQ(group->oomKills(), 0);
    EXPECT_TRUE(svc->running()) << svc->logText();
    EXPECT_EQ(roundTrip(path, R"({"action":"nothing"})"), kUnknownActionReply);
  }
}

// A limit lowered while the service runs is followed, not the one read at start: a 200 MiB output
// in what is now 300 MiB is refused, where it would have had the kernel end the service.
TEST(MemoryCgroup, ALimitLoweredWhileServingIsFollowed) {
  if (underSanitizers()) GTEST_SKIP() << "sanitizer runtimes change the memory figures";
  if (underEmulation())
    GTEST_SKIP() << "the emulator's own memory (its code cache) counts in the cgroup";
  std::string whyNot;
  std::unique_ptr<MemoryCgroup> group = MemoryCgroup::create(2048 * kMiB, whyNot);
  if (!group) GTEST_SKIP() << whyNot;
  FixtureDir dir;
  dir.linkHost({"rm", "chmod", "head", "tr"});
  dir.script("smbstatus", "exec head -c " + std::to_string(200 * kMiB) + " /dev/zero | tr '\\0' a");
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  opts.cgroupProcs = group->procs();
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(group->setLimit(300 * kMiB));
  const Counted out = askCounting(svc->socketPath(), R"({"action":"get_samba_status"})");
  std::printf(
      "200 MiB output after the limit went from 2 GiB to 300 MiB: %s; peak %ld MiB, OOM "
      "kills %ld\n",
      out.head.substr(0, 60).c_str(), group->peakMiB(), group->oomKills());
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.head, failureReply("output too large"));
  EXPECT_EQ(group->oomKills(), 0);
  EXPECT_TRUE(svc->running()) << svc->logText();
  EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"nothing"})"), kUnknownActionReply);
}

}  // namespace
}  // namespace e2e
