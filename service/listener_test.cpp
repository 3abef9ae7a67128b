#include "service/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/test_support.h"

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

  Result<int> second = listenUnix(path_.c_str(), 128);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.err.text, "listen unix " + path_ + ": bind: address already in use");
  close(first.value);

  const std::string missing = dir_.at("absent/usermgmt.sock");
  Result<int> third = listenUnix(missing.c_str(), 128);
  EXPECT_EQ(third.err.text, "listen unix " + missing + ": bind: no such file or directory");
}

}  // namespace
