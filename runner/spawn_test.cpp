#include "runner/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/lookup.h"
#include "runner/own_clone/child_start.h"
#include "runner/own_clone/hand_over.h"
#include "runner/runner_shared.h"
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
  explicit ChildSetup(const RunnerBounds& bounds = testRunnerBounds()) : shared_(bounds) {}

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

  RunnerShared shared_;
  sighandler_t oldPipe_ = SIG_DFL;
  sighandler_t oldUsr2_ = SIG_DFL;
  sigset_t oldMask_{};
  int leaked_ = -1;
};

// The size of a process's descriptor table: what its clone copied, since a
// table never shrinks.
long tableSize(const std::string& status) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  ADD_FAILURE() << "FDSize missing";
  return 0;
}

// The soft and hard descriptor limits a process runs with.
std::pair<std::string, std::string> fileLimits(const std::string& limits) {
  std::istringstream lines(limits);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::pair<std::string, std::string> found;
    fields >> found.first >> found.second;
    return found;
  }
  ADD_FAILURE() << "Max open files missing";
  return {};
}

// Starts cat and checks the state it runs with; `smallTable` when it must have
// been spawned without a copy of our larger table.
void checkChildOfCat(RunnerShared& shared, bool smallTable = false) {
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  Result<std::string> cat = findExecutable("cat");
  ASSERT_TRUE(cat.ok()) << cat.err.text;
  const HostCommand cmd{"cat", {}};
  Spawn child(shared, cat.value, cmd, toChild[0], fromChild[1]);
  Error started = child.start();
  close(toChild[0]);
  close(fromChild[1]);
  ASSERT_FALSE(started) << started.text;

  // Once cat has echoed a line it sits in its main loop: its state is final.
  ASSERT_EQ(write(toChild[1], "x\n", 2), 2);
  char echoed[2];
  ASSERT_EQ(read(fromChild[0], echoed, 2), 2);
  // Told by the kernel at the exec, while cat still runs.
  EXPECT_TRUE(child.settleIfReported());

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
  if (smallTable) {
    EXPECT_LT(tableSize(status), tableSize(readFile("/proc/self/status")));
  }
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (shared.childDescriptorLimit) limit = *shared.childDescriptorLimit;
  EXPECT_EQ(fileLimits(readFile(proc + "/limits")),
            std::pair(std::to_string(limit.rlim_cur), std::to_string(limit.rlim_max)));

  close(toChild[1]);
  // No copy of the output's writing end is left with us: its end comes with cat's.
  EXPECT_EQ(read(fromChild[0], echoed, 1), 0);
  close(fromChild[0]);
  int wait = 0;
  ASSERT_EQ(waitpid(child.pid(), &wait, 0), child.pid());
  EXPECT_FALSE(child.execError());
  EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0);
}

// clone3 fails with `err`, as container filters make it; with `cloneErr`,
// clone fails too, as it does under an emulator or in a sandbox.
void refuseClone3(int err, int cloneErr = 0) {
  const auto refusal = [](int e) { return SECCOMP_RET_ERRNO | static_cast<unsigned>(e); };
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, refusal(err)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, cloneErr != 0 ? refusal(cloneErr) : SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ADD_FAILURE() << "seccomp: " << std::strerror(errno);
  }
}

// Where the runner has a clone of its own, that is the one taken.
TEST_F(ChildSetup, ChildGetsItsNameEnvironmentAndOnlyItsStandardDescriptors) {
  checkChildOfCat(shared_);
  EXPECT_EQ(shared_.ownClone.refused, !kOwnClone);
}

TEST_F(ChildSetup, ChildIsTheSameStartedThroughTheCLibrary) {
  shared_.ownClone.refused = true;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1000) - 1;
  shared_.childDescriptorLimit = limit;
  checkChildOfCat(shared_);
}

TEST_F(ChildSetup, ChildIsTheSameWhereTheKernelRefusesOurClone) {
  if (!kOwnClone) GTEST_SKIP() << "children are started through the C library here";
  for (int err : {EINVAL, ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(err));
    EXPECT_EXIT(
        {
          refuseClone3(ENOSYS, err);
          checkChildOfCat(shared_);
          EXPECT_TRUE(shared_.ownClone.refused);
          checkChildOfCat(shared_);  // and the next one straight through the C library
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(ChildSetup, ChildIsTheSameWhereAFilterRefusesClone3) {
  if (!kOwnClone) GTEST_SKIP() << "children are started through the C library here";
  for (int err : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(err));
    EXPECT_EXIT(
        {
          refuseClone3(err);
          checkChildOfCat(shared_);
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

// Device and inode of what a descriptor refers to.
std::pair<dev_t, ino_t> fileOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return {0, 0};
  return {info.st_dev, info.st_ino};
}

// A hand-over from 8 descriptors on, and descriptors open past what the
// smallest table holds (64), so that a child given a copy of our table would
// have a larger one than a child that took its own from the slots.
class ManyDescriptorsOpen : public ChildSetup {
 protected:
  static constexpr int kSmallestTable = 64;
  static RunnerBounds smallHandOver() {
    RunnerBounds bounds = testRunnerBounds();
    bounds.handOverFrom = 8;
    return bounds;
  }
  ManyDescriptorsOpen() : ChildSetup(smallHandOver()) {}

  void SetUp() override {
    ChildSetup::SetUp();
    shared_.ownClone.handOver.reserve();  // as the service does at start-up
    while (fillers_.empty() || fillers_.back() < kSmallestTable) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      fillers_.push_back(fd);
    }
  }
  void TearDown() override {
    for (int fd : fillers_) close(fd);
    ChildSetup::TearDown();
  }

  std::vector<int> fillers_;
};

// Only our own clone spares the child a copy of the larger table.
TEST_F(ManyDescriptorsOpen, ChildIsTheSameAndOurStandardDescriptorsStay) {
  const std::pair<dev_t, ino_t> standard[] = {fileOf(0), fileOf(1), fileOf(2)};
  checkChildOfCat(shared_, kOwnClone);
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fileOf(fd), standard[fd]) << fd;
}

TEST_F(ManyDescriptorsOpen, ChildIsTheSameWhereAFilterRefusesClone3) {
  if (!kOwnClone) GTEST_SKIP() << "children are started through the C library here";
  EXPECT_EXIT(
      {
        refuseClone3(ENOSYS);
        checkChildOfCat(shared_, true);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HandOver, SlotsHoldCopiesOnlyWhileTaken) {
  KeptNullDevice kept;
  HandOverSlots slots(3, 8, kept);
  slots.reserve();
  const int null = kept.get();
  ASSERT_GE(null, 0);
  EXPECT_EQ(fcntl(null, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(null, F_GETFL) & O_ACCMODE, O_RDWR);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GE(ends[1], slots.keepBelow());
  int output = -1;
  {
    std::optional<HandOver> held = slots.take(null, ends[1]);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->input(), null);  // numbered low already
    output = held->output();
    EXPECT_LT(output, slots.keepBelow());
    EXPECT_EQ(fileOf(output), fileOf(ends[1]));
    EXPECT_EQ(fcntl(output, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Every slot taken: the next spawn goes the usual way.
    std::optional<HandOver> both = slots.take(ends[0], ends[1]);
    ASSERT_TRUE(both);
    EXPECT_FALSE(slots.take(null, ends[1]));
  }
  EXPECT_EQ(fileOf(output), fileOf(null));
  EXPECT_TRUE(slots.take(null, ends[1]));  // and back once given back
  close(ends[1]);
  char byte;
  EXPECT_EQ(read(ends[0], &byte, 1), 0);  // no copy of the writing end is left
  close(ends[0]);
}

}  // namespace

// Programs that start children at once, each killed a random moment (up to 200 us) after its
// spawn, from several threads while spinning processes keep every core busy: the kill may come
// before the child has run at all, or between its exec and its forks, and still reaches everything
// it started.
TEST(SpawnKill, ReachesEveryDescendantWhateverTheChildHasReached) {
  // qemu-user makes each vfork a fork of the whole emulator, and with eight threads spawning at
  // once such a child now and then hangs inside the emulator before its exec, holding its parent.
  if (kEmulated) GTEST_SKIP() << "the emulator's forks of a threaded process can hang before exec";
  const std::string marker = "7" + std::to_string(getpid()) + ".25";
  const std::string sleeper = "sleep " + marker;
  const std::vector<HostCommand> programs = {
      {"sh", {"-c", sleeper + " &"}},
      {"sh", {"-c", sleeper + " & " + sleeper + " & " + sleeper + " & " + sleeper + " & wait"}},
      {"sh", {"-c", sleeper + " | " + sleeper}},
  };
  const Result<std::string> sh = findExecutable("sh");
  ASSERT_TRUE(sh.ok()) << sh.err.text;
  constexpr int kThreads = 8;
  constexpr int kTriesPerThread = 1000;
  std::atomic<int> started{0};
  RunnerShared shared(testRunnerBounds());
  {
    const BusyHost busy(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t + 1));
        std::uniform_int_distribution<int> offsetUs(0, 200);
        for (int i = 0; i < kTriesPerThread; ++i) {
          Spawn child(shared, sh.value, programs[static_cast<size_t>(i) % programs.size()],
                      STDIN_FILENO, STDERR_FILENO);
          if (child.start()) continue;
          ++started;
          const auto killAt =
              std::chrono::steady_clock::now() + std::chrono::microseconds(offsetUs(random));
          while (std::chrono::steady_clock::now() < killAt) {
          }
          child.killGroup();
          int status = 0;
          while (waitpid(child.pid(), &status, 0) < 0 && errno == EINTR) {
          }
          (void)child.execError();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  // What a kill reached may still be ending; what escaped it never ends.
  waitUntil(std::chrono::seconds(2), [&] { return processesMarked(marker).empty(); });
  const std::vector<pid_t> left = processesMarked(marker);
  for (pid_t pid : left) kill(pid, SIGKILL);
  std::printf("%d programs killed at once after their spawn: %zu processes escaped\n",
              started.load(), left.size());
  EXPECT_EQ(started.load(), kThreads * kTriesPerThread);
  EXPECT_TRUE(left.empty()) << left.size() << " escaped";
}
