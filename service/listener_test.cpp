#include "service/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/listener_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/usermgmt.sock";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string path_;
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

  const std::string missing = dir_ + "/absent/usermgmt.sock";
  Result<int> third = listenUnix(missing.c_str(), 128);
  EXPECT_EQ(third.err.text, "listen unix " + missing + ": bind: no such file or directory");
}

}  // namespace
