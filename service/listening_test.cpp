/*
 * Tests the steps that lead to a listening socket: the probe for another instance, the parsing of
 * the backlog, the bind itself and the naming of a bound socket. The socket tests use real
 * descriptors and a path in a temporary directory, so the kernel's own answers are what is
 * checked; the backlog test works on strings alone. Descriptors from listenUnix() are bare
 * integers that the test has to close or hand to a UniqueFd.
 */
#include "service/listening.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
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
  // Binds without listening, which is the stale case as it stands; the live case adds its own
  // listen().
  UniqueFd bound() const {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = address();
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // path_ is built from dir_, and members are initialised in the order of declaration, so dir_ has
  // to stay first.
  TempDir dir_;
  const std::string path_ = dir_.at("usermgmt.sock");
};

TEST_F(InstanceCheckTest, OnlyALiveListenerCounts) {
  EXPECT_FALSE(someoneAccepts(path_.c_str())) << "no file";
  {
    UniqueFd stale = bound();  // a socket file nobody listens on, as a killed instance leaves it
    EXPECT_FALSE(someoneAccepts(path_.c_str()));
  }
  // The socket's file outlives its descriptor and would make the open() below fail.
  unlink(path_.c_str());
  close(open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_FALSE(someoneAccepts(path_.c_str())) << "a plain file";
  unlink(path_.c_str());

  UniqueFd live = bound();
  // The smallest backlog, so that very few connections fill the queue when nobody accepts them.
  ASSERT_EQ(listen(live.get(), 0), 0);
  EXPECT_TRUE(someoneAccepts(path_.c_str()));
  // A queue that is full still has a listener behind it.
  std::vector<UniqueFd> queued;
  // Ends at the first connect that fails; SOCK_NONBLOCK makes a full queue fail instead of wait.
  // `queued` holds on to the descriptors that did connect.
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr = address();
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }
  EXPECT_TRUE(someoneAccepts(path_.c_str()));
}

TEST(ListenBacklogTest, TakesTheFirstNumberOrFallsBackTo128) {
  struct Case {
    std::string contents;
    int backlog;
  };
  // 16777214 is the largest value taken and 16777215 the first refused. A sign or a letter is no
  // digit, so "-5" and "abc 5" stop with none read, while "12abc" keeps the 12 in front of the
  // letters.
  const Case cases[] = {
      {"4096\n", 4096},
      {"1\n", 1},
      {"  65535  \n", 65535},
      {"16777214\n", 16777214},
      {"300 400\n", 300},
      {"12abc\n", 12},
      {"0007\n", 7},
      {"", 128},
      {"\n", 128},
      {"0\n", 128},
      {"000\n", 128},
      {"16777215\n", 128},
      {"16777216\n", 128},
      {"99999999999999999999999\n", 128},
      {"-5\n", 128},
      {"+5\n", 128},
      {"abc 5\n", 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backlogFromSomaxconn(c.contents), c.backlog) << '"' << c.contents << '"';
  }
}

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

  // Fails although the path is the service's own: listenUnix() never unlinks, so clearing a stale
  // file is left to its caller.
  Result<int> second = listenUnix(path_.c_str(), 128);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.err.text, "listen unix " + path_ + ": bind: address already in use");
  close(first.value);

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
  // Byte 0 stays zero to mark the address as abstract, so the name is copied in from byte 1.
  // boundAddress() shows that zero as "@", hence the expected "@" + name.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(abstract.get(), reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_EQ(boundAddress(abstract.get()).value, "@" + name);

  // A socket that was never bound has no name, and that counts as success, so callers must expect
  // an empty string.
  UniqueFd unbound(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Result<std::string> none = boundAddress(unbound.get());
  EXPECT_TRUE(none.ok()) << none.err.text;
  EXPECT_EQ(none.value, "");

  // An open descriptor that is no socket makes getsockname() fail; the error names the call alone,
  // as boundAddress() knows no path.
  UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(boundAddress(file.get()).err.text, "getsockname: socket operation on non-socket");
}

}  // namespace
