#include "runner/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "runner/lookup.h"
#include "runner/test_support.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t statusMask(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << key << " missing";
  return 0;
}

uint64_t bit(int signal) {
  return uint64_t{1} << (signal - 1);
}

std::string environmentBlock() {
  std::string block;
  for (char** entry = environ; *entry != nullptr; ++entry) block.append(*entry).push_back('\0');
  return block;
}

// The service's state a child must not inherit: an ignored broken-pipe signal,
// a blocked signal and a descriptor without close-on-exec. A signal ignored by
// whoever started the service (SIGUSR2 here) stays ignored.
class ChildSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPipe_ = signal(SIGPIPE, SIG_IGN);
    oldUsr2_ = signal(SIGUSR2, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &oldMask_);
    leaked_ = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked_, 3);
  }
  void TearDown() override {
    close(leaked_);
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    signal(SIGUSR2, oldUsr2_);
    signal(SIGPIPE, oldPipe_);
  }

  sighandler_t oldPipe_ = SIG_DFL;
  sighandler_t oldUsr2_ = SIG_DFL;
  sigset_t oldMask_{};
  int leaked_ = -1;
};

// Starts cat and checks the state it runs with.
void checkChildOfCat() {
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  Result<std::string> cat = findExecutable("cat");
  ASSERT_TRUE(cat.ok()) << cat.err.text;
  const HostCommand cmd{"cat", {}};
  Spawn child(cat.value, cmd, toChild[0], fromChild[1]);
  Error started = child.start();
  close(toChild[0]);
  close(fromChild[1]);
  ASSERT_FALSE(started) << started.text;

  // Once cat has echoed a line it sits in its main loop: its state is final.
  ASSERT_EQ(write(toChild[1], "x\n", 2), 2);
  char echoed[2];
  ASSERT_EQ(read(fromChild[0], echoed, 2), 2);

  std::string proc = "/proc/" + std::to_string(child.pid());
  EXPECT_EQ(readFile(proc + "/cmdline"), std::string("cat\0", 4));
  EXPECT_EQ(readFile(proc + "/environ"), environmentBlock());
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), std::filesystem::current_path());
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.insert(entry.path().filename());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1"),
            std::filesystem::read_symlink(proc + "/fd/2"));
  std::string status = readFile(proc + "/status");
  EXPECT_EQ(statusMask(status, "SigBlk"), 0u);
  EXPECT_EQ(statusMask(status, "SigIgn") & bit(SIGPIPE), 0u);
  EXPECT_NE(statusMask(status, "SigIgn") & bit(SIGUSR2), 0u);
  // A group of its own, so that one kill reaches whatever it starts.
  EXPECT_EQ(getpgid(child.pid()), child.pid());

  close(toChild[1]);
  close(fromChild[0]);
  int wait = 0;
  ASSERT_EQ(waitpid(child.pid(), &wait, 0), child.pid());
  EXPECT_FALSE(child.outcome());
  EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0);
}

// clone3 fails with `err`, as container filters make it.
void refuseClone3(int err) {
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ADD_FAILURE() << "seccomp: " << std::strerror(errno);
  }
}

TEST_F(ChildSetup, ChildGetsItsNameEnvironmentAndOnlyItsStandardDescriptors) {
  checkChildOfCat();
}

TEST_F(ChildSetup, ChildIsTheSameWhereAFilterRefusesClone3) {
  for (int err : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(err));
    EXPECT_EXIT(
        {
          refuseClone3(err);
          checkChildOfCat();
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(OpenNullDevice, IsCloseOnExecForReadingAndWriting) {
  Result<UniqueFd> null = openNullDevice();
  ASSERT_TRUE(null.ok()) << null.err.text;
  EXPECT_EQ(fcntl(null.value.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(null.value.get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

}  // namespace
