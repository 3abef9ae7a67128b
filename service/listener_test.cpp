/*
 * Tests listenUnix() and boundAddress() on real sockets, with the paths in a temporary directory.
 * listenUnix() returns a bare descriptor, so a test either closes it itself or passes it to a
 * UniqueFd. Failures are compared by their full text, which pins down the path, the system call
 * and the cause.
 */
#include "service/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/test_support.h"
#include "base/unique_fd.h"

namespace {

class ListenerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string path_ = dir_.at("usermgmt.sock");
};

TEST_F(ListenerTest, ListensCloseOnExecAndNonBlocking) {
  Result<int> listener = listenUnix(path_.c_str(), 128);
  ASSERT_TRUE(listener.ok()) << listener.err.text;
  EXPECT_TRUE(fcntl(listener.value, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(listener.value, F_GETFL) & O_NONBLOCK);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  close(listener.value);
}

TEST_F(ListenerTest, FailuresNameTheSocketAndTheSystemCall) {
  Result<int> first = listenUnix(path_.c_str(), 128);
  ASSERT_TRUE(first.ok()) << first.err.text;

  // The first socket still holds the path, and its file alone would already make this bind fail.
  Result<int> second = listenUnix(path_.c_str(), 128);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.err.text, "listen unix " + path_ + ": bind: address already in use");
  close(first.value);

  // The directory `absent` does not exist, and bind() creates only the socket file, not its
  // parents.
  const std::string missing = dir_.at("absent/usermgmt.sock");
  Result<int> third = listenUnix(missing.c_str(), 128);
  EXPECT_EQ(third.err.text, "listen unix " + missing + ": bind: no such file or directory");
}

// The "Listening" line names a handed-over socket by what it is bound to.
TEST_F(ListenerTest, BoundAddressNamesThePathOrTheAbstractName) {
  Result<int> listener = listenUnix(path_.c_str(), 128);
  ASSERT_TRUE(listener.ok()) << listener.err.text;
  UniqueFd bound(listener.value);
  EXPECT_EQ(boundAddress(bound.get()).value, path_);

  UniqueFd abstract(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string name = "usermgmt-listener-test-" + std::to_string(getpid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays zero, which marks the address as abstract. The name begins at byte 1, and
  // the length given to bind counts that zero plus the name, without the padding behind it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(abstract.get(), reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_EQ(boundAddress(abstract.get()).value, "@" + name);

  // Having no address is a success with an empty name, not an error.
  UniqueFd unbound(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Result<std::string> none = boundAddress(unbound.get());
  EXPECT_TRUE(none.ok()) << none.err.text;
  EXPECT_EQ(none.value, "");

  UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(boundAddress(file.get()).err.text, "getsockname: socket operation on non-socket");
}

}  // namespace
