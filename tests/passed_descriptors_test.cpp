// Descriptors a client sends with its request: closing them may block (a socket that lingers),
// and that close never holds a loop; a user whose descriptors wait to be closed past its share is
// refused, others are not; none is kept once its close returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

constexpr std::string_view kCreate =
    R"({"action":"create_user","params":{"username":"a","password":"b","is_admin":true}})";
constexpr std::string_view kCreated = "{\"success\":true,\"data\":null}\n";
constexpr int kLingerSeconds = 30;

// Loopback TCP connections whose last close lingers: their send queues are full, their peers
// never read, SO_LINGER is 30 s. Closing the peers (with unread bytes: a reset) ends the linger.
class LingeringSockets {
 public:
  explicit LingeringSockets(size_t count)
      : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_.get(), 128) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
      return;
    }
    std::vector<char> chunk(1 << 16, 'x');
    for (size_t i = 0; i < count; ++i) {
      Fd sender(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (connect(sender.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) break;
      peers_.emplace_back(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      const linger lingering{1, kLingerSeconds};
      setsockopt(sender.get(), SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
      fcntl(sender.get(), F_SETFL, O_NONBLOCK);
      while (send(sender.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      senders_.push_back(std::move(sender));
    }
    EXPECT_EQ(senders_.size(), count);
  }
  // The sending ends, to be passed on and then closed here.
  std::vector<Fd>& senders() { return senders_; }
  void endLinger() { peers_.clear(); }

 private:
  Fd listener_;
  std::vector<Fd> senders_;
  std::vector<Fd> peers_;
};

// Sends `request` on a new connection with `fds` attached to its first byte, then shuts the
// sending side; the connection, for its reply.
Fd sendWithDescriptors(const std::string& path, std::string_view request,
                       const std::vector<int>& fds) {
  Fd conn = connectTo(path);
  if (!conn.valid()) return conn;
  iovec bytes{const_cast<char*>(request.data()), request.size()};
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(part), fds.data(), fds.size() * sizeof(int));
  }
  EXPECT_EQ(sendmsg(conn.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(request.size()))
      << std::strerror(errno);
  shutdown(conn.get(), SHUT_WR);
  return conn;
}

class PassedDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.linkHost({"rm", "chmod"});
    ServiceOptions opts;
    opts.env = {"PATH=" + dir_.path()};
    svc_ = startServing(opts);
    ASSERT_TRUE(svc_);
    path_ = svc_->socketPath();
    ASSERT_EQ(roundTrip(path_, kCreate), kCreated);
    baselineFds_ = settledFdCount(svc_->pid());
  }

  // A create_user of another user (of ours where no other exists), and how long it took.
  std::pair<std::string, milliseconds> otherUsersRequest() {
    const auto began = std::chrono::steady_clock::now();
    std::string reply;
    if (ownUserNamespace()) {
      reply = roundTrip(path_, kCreate, Ending::shutdownWrite, 60s);
    } else {
      std::vector<Fd> conn = connectAs(4243, path_, 1);
      if (conn.size() != 1) return {"<connect failed>", {}};
      sendAll(conn[0].get(), kCreate);
      shutdown(conn[0].get(), SHUT_WR);
      reply = readToEnd(conn[0].get(), 60s).value_or("<no reply in time>");
    }
    return {reply,
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began)};
  }

  FixtureDir dir_;
  std::unique_ptr<Service> svc_;
  std::string path_;
  int baselineFds_ = 0;
};

TEST_F(PassedDescriptors, LingeringSocketsSentWithRequestsHoldNoLoop) {
  LingeringSockets lingering(24);
  std::vector<Fd> asked;
  for (Fd& sender : lingering.senders()) {
    asked.push_back(sendWithDescriptors(path_, kCreate, {sender.get()}));
    sender.reset();  // the service holds the last copy
  }
  // Another user's request waits for none of their closes, and each is answered.
  auto [reply, took] = otherUsersRequest();
  for (Fd& conn : asked) EXPECT_EQ(readToEnd(conn.get(), 60s), kCreated);
  EXPECT_EQ(reply, kCreated);
  std::printf("another user's create_user with 24 lingering sockets being closed: %lld ms\n",
              static_cast<long long>(took.count()));
  RecordProperty("other_user_ms", static_cast<int>(took.count()));
  EXPECT_LT(took, milliseconds(kLingerSeconds * 1000 / 4)) << "a loop waited for a close";
  // None is kept once its close returns.
  lingering.endLinger();
  EXPECT_EQ(waitForFdCount(svc_->pid(), baselineFds_, patience(20s)), baselineFds_);
}

// Sends one lingering socket with a request and closes this side's copy, so that the service's
// close is the last and lingers on its closer. Where the service closed its copy first (a loaded
// host can let it), this side's close is the last and lingers instead: that socket is ended and
// another tried.
std::unique_ptr<LingeringSockets> holdTheCloser(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto lingering = std::make_unique<LingeringSockets>(1);
    // The watch is started first and this side's copy closed right after the send (a thread
    // started in between would give the service time to close first); a close still lingering
    // after the patience is ended from beside it.
    std::promise<void> closing;
    std::promise<void> closed;
    bool oursWasLast = false;
    std::thread watch([&, begun = closing.get_future(), done = closed.get_future()] {
      begun.wait();
      if (done.wait_for(patience(1s)) == std::future_status::ready) return;
      oursWasLast = true;
      lingering->endLinger();
    });
    Fd conn = sendWithDescriptors(path, kCreate, {lingering->senders()[0].get()});
    closing.set_value();
    lingering->senders()[0].reset();
    closed.set_value();
    watch.join();
    EXPECT_EQ(readToEnd(conn.get(), 60s), kCreated);
    if (!oursWasLast) return lingering;
  }
  ADD_FAILURE() << "the service closed its copy of the lingering socket first, five times";
  return nullptr;
}

TEST_F(PassedDescriptors, AUserPastItsShareIsRefusedAndOthersAreNot) {
  // One close that lingers holds the closer, so what follows waits behind it.
  std::unique_ptr<LingeringSockets> lingering = holdTheCloser(path_);
  ASSERT_TRUE(lingering);
  Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<Fd> copies;
  std::vector<int> batch;
  for (int i = 0; i < 253; ++i) {
    copies.emplace_back(fcntl(null.get(), F_DUPFD_CLOEXEC, 0));
    batch.push_back(copies.back().get());
  }
  // Four full messages bring the user to 1013 waiting: still within 1024 with none more sent.
  for (int i = 0; i < 4; ++i) {
    Fd conn = sendWithDescriptors(path_, kCreate, batch);
    EXPECT_EQ(readToEnd(conn.get(), 60s), kCreated);
  }
  EXPECT_EQ(roundTrip(path_, kCreate), failureReply("too many descriptors passed for this user"));
  auto [reply, took] = otherUsersRequest();
  if (ownUserNamespace()) {
    EXPECT_EQ(reply, failureReply("too many descriptors passed for this user"));
  } else {
    EXPECT_EQ(reply, kCreated);
  }
  // Once the closes are done, the user is served again, and nothing is kept.
  lingering->endLinger();
  EXPECT_EQ(waitForFdCount(svc_->pid(), baselineFds_, patience(20s)), baselineFds_);
  EXPECT_EQ(roundTrip(path_, kCreate), kCreated);
}

}  // namespace
}  // namespace e2e
