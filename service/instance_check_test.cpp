/*
 * Takes one path through successive states and checks what someoneAccepts() says of each: no file,
 * a bound socket without a listener, a plain file, a live listener, a full queue. The fixture
 * supplies a path in a temporary directory and the helpers that bind to it. The stages share that
 * path, so a file left by one is unlinked before the next binds or creates there.
 */
#include "service/instance_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "base/unique_fd.h"

namespace {

class InstanceCheckTest : public ::testing::Test {
 protected:
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    return addr;
  }
  UniqueFd bound() const {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = address();
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  TempDir dir_;
  const std::string path_ = dir_.at("usermgmt.sock");
};

TEST_F(InstanceCheckTest, OnlyALiveListenerCounts) {
  EXPECT_FALSE(someoneAccepts(path_.c_str())) << "no file";
  {
    UniqueFd stale = bound();  // a socket file nobody listens on, as a killed instance leaves it
    EXPECT_FALSE(someoneAccepts(path_.c_str()));
  }
  // Closing a bound socket leaves its file behind, and open() cannot open a socket file, so the
  // name is removed first.
  unlink(path_.c_str());
  close(open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_FALSE(someoneAccepts(path_.c_str())) << "a plain file";
  unlink(path_.c_str());

  UniqueFd live = bound();
  ASSERT_EQ(listen(live.get(), 0), 0);
  EXPECT_TRUE(someoneAccepts(path_.c_str()));
  // A queue that is full still has a listener behind it.
  std::vector<UniqueFd> queued;
  // Nothing here calls accept(), so connections pile up until one is refused; eight is only an
  // upper bound. A blocking connect would wait on the full queue instead.
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr = address();
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }
  EXPECT_TRUE(someoneAccepts(path_.c_str()));
}

}  // namespace
