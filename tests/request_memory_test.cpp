// Requests just under the 16 MiB cap in the shapes that cost the most to map:
// each costs about its own bytes while it lives, gives them back afterwards,
// and never holds up another user's small request. Replies stay as they were.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

constexpr long kMiBInKb = 1024;
constexpr size_t kNearCap = 16 * 1024 * 1024 - 4096;  // the request cap is 16 MiB
const std::string kPasswdLine = "ann:x:1000:1000::/home/ann:/bin/sh";

// `prefix`, then `element` repeated with `separator` between, then `suffix`, about kNearCap bytes.
std::string repeated(const std::string& prefix, const std::string& element,
                     const std::string& separator, const std::string& suffix) {
  std::string out = prefix;
  size_t count = (kNearCap - prefix.size() - suffix.size()) / (element.size() + separator.size());
  out.reserve(kNearCap);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += element;
  }
  return out + suffix;
}

std::string distinctKeys(const std::string& prefix, const std::string& suffix) {
  std::string out = prefix;
  out.reserve(kNearCap);
  for (size_t i = 0; out.size() < kNearCap - suffix.size() - 32; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::to_string(i) + "\":0";
  }
  return out + suffix;
}

struct Shape {
  const char* name;
  std::string request;
  std::string reply;
};

std::vector<Shape> shapes() {
  const std::string users = successReply(kPasswdLine + "\\n");
  const std::string created = "{\"success\":true,\"data\":null}\n";
  const std::string getUsers = R"({"action":"get_users","params":{"a":[)";
  const std::string nest = std::string(9990, '[') + std::string(9990, ']');
  return {
      {"tiny numbers", repeated(getUsers, "0", ",", "]}}"), users},
      {"empty arrays", repeated(getUsers, "[]", ",", "]}}"), users},
      {"deep nesting", repeated(getUsers, nest, ",", "]}}"), users},
      {"distinct keys",
       distinctKeys(R"({"action":"create_user","params":{)",
                    R"(,"username":"u","password":"p","is_admin":false}})"),
       created},
      {"long escaped texts",
       repeated(R"({"params":{"password":"p","is_admin":true,"username":")", R"(\u00e9\n\"x)", "",
                R"("},"action":"create_user"})"),
       created},
      {"bytes that become U+FFFD, as the username",  // each would triple if it were decoded
       repeated(R"({"action":"create_user","params":{"password":"p","is_admin":true,"username":")",
                "\xFF", "", R"("}})"),
       created},
      {"bytes that become U+FFFD, as the password",
       repeated(R"({"action":"create_user","params":{"username":"u","is_admin":true,"password":")",
                "\xFF", "", R"("}})"),
       created},
      {"bytes that become U+FFFD, as the action",
       repeated(R"({"params":{"username":"u"},"action":")", "\xFF", "", R"("})"),
       std::string(kUnknownActionReply)},
      {"number beyond range deep inside", repeated(getUsers, "0", ",", ",[[{\"x\":1e999}]]]}}"),
       failureReply("json: cannot unmarshal number 1e999 into Command field \"params\" of type "
                    "float64")},
  };
}

// What `clients` requests may take at their peak: half as much again as the
// request bytes, plus slack for the runs.
long peakLimitKb(long baselineKb, long clients) {
  return baselineKb + (clients * 16 * 3 / 2 + 64) * kMiBInKb;
}

// The peak RSS starts again from the current RSS.
void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Sends each request from its own thread, all at once; the replies in order.
std::vector<std::string> sendAtOnce(const std::string& path, const std::string& request,
                                    size_t clients) {
  std::vector<std::string> replies(clients);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients; ++i) {
    threads.emplace_back(
        [&, i] { replies[i] = roundTrip(path, request, Ending::shutdownWrite, 30s); });
  }
  for (std::thread& t : threads) t.join();
  return replies;
}

// The slowest of another user's small requests, sent one after another while `busy` holds.
milliseconds slowestSmallRequest(const std::string& path, const std::atomic<bool>& busy,
                                 size_t& asked) {
  milliseconds slowest{0};
  while (busy.load()) {
    // Without root there is no other user id to ask as: our own asks, which shares no bound on
    // request bytes with the large requests either.
    std::vector<Fd> fd;
    if (ownUserNamespace()) {
      fd.push_back(connectTo(path));
    } else {
      fd = connectAs(4243, path, 1);
    }
    if (fd.size() != 1 || !fd[0].valid()) {
      ADD_FAILURE() << "connect as another user failed";
      return slowest;
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sendAll(fd[0].get(), R"({"action":"nothing"})"));
    EXPECT_EQ(readToEnd(fd[0].get(), serviceSlowed() ? 60s : 10s), kUnknownActionReply);
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    ++asked;
    std::this_thread::sleep_for(10ms);
  }
  return slowest;
}

// Waits for the RSS to settle below `limitKb`; returns the last figure.
long settledRssKb(pid_t pid, long limitKb) {
  long rss = 0;
  waitUntil(
      patience(5s), [&] { return (rss = statusKb(pid, "VmRSS")) < limitKb; }, 100ms);
  return rss;
}

class RequestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.linkHost({"rm", "chmod", "bash", "awk"});
    dir_.script("getent", "printf '%s\\n' '" + kPasswdLine + "'");
    ServiceOptions opts;
    opts.env = {"PATH=" + dir_.path()};
    svc_ = startServing(opts);
    ASSERT_TRUE(svc_);
    path_ = svc_->socketPath();
    ASSERT_EQ(roundTrip(path_, R"({"action":"get_users"})"), successReply(kPasswdLine + "\\n"));
    baselineKb_ = statusKb(svc_->pid(), "VmRSS");
  }

  FixtureDir dir_;
  std::unique_ptr<Service> svc_;
  std::string path_;
  long baselineKb_ = 0;
};

TEST_F(RequestMemory, EachShapeAloneCostsAboutItsOwnBytes) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    resetPeak(svc_->pid());
    EXPECT_EQ(roundTrip(path_, shape.request, Ending::shutdownWrite, 30s), shape.reply);
    long peakKb = statusKb(svc_->pid(), "VmHWM");
    std::printf("%s (%zu bytes): peak RSS %ld kB over a baseline of %ld kB\n", shape.name,
                shape.request.size(), peakKb - baselineKb_, baselineKb_);
    if (!serviceSlowed()) {
      EXPECT_LT(peakKb, peakLimitKb(baselineKb_, 1));
    }
  }
  EXPECT_EQ(roundTrip(path_, R"({"action":"nothing"})"), kUnknownActionReply);
}

TEST_F(RequestMemory, EightAtOnceGiveTheirMemoryBackAndDelayNoOne) {
  constexpr size_t kAttackers = 8;
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    resetPeak(svc_->pid());
    std::atomic<bool> busy{true};
    size_t asked = 0;
    milliseconds slowest{0};
    std::thread other([&] { slowest = slowestSmallRequest(path_, busy, asked); });
    size_t exact = 0;
    // Keeps the attack going long enough to ask in between; sanitizers slow it enough.
    const size_t rounds = serviceSlowed() ? 1 : 3;
    for (size_t round = 0; round < rounds; ++round) {
      for (const std::string& reply : sendAtOnce(path_, shape.request, kAttackers)) {
        exact += reply == shape.reply;
      }
    }
    busy = false;
    other.join();
    EXPECT_EQ(exact, kAttackers * rounds);
    long peakKb = statusKb(svc_->pid(), "VmHWM");
    long limitKb = baselineKb_ + 32 * kMiBInKb;
    long afterKb = settledRssKb(svc_->pid(), limitKb);
    std::printf(
        "%s, %zu at once: peak RSS %ld kB over the baseline of %ld kB, %ld kB after; another "
        "user's small request answered within %lld ms at worst (%zu asked)\n",
        shape.name, kAttackers, peakKb - baselineKb_, baselineKb_, afterKb - baselineKb_,
        static_cast<long long>(slowest.count()), asked);
    RecordProperty(std::string(shape.name) + " slowest_small_request_ms",
                   static_cast<int>(slowest.count()));
    EXPECT_GT(asked, 0u);
    if (!serviceSlowed()) {       // sanitizers make every step of the service several times slower
      EXPECT_LT(slowest, 500ms);  // the aim is 100 ms; generous for a loaded machine
      EXPECT_LT(peakKb, peakLimitKb(baselineKb_, static_cast<long>(kAttackers)));
      EXPECT_LT(afterKb, limitKb);
    }
  }
}

}  // namespace
}  // namespace e2e
