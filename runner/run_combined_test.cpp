#include "runner/run_combined.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loop/timer.h"
#include "runner/lookup.h"
#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> newLoop() {
  Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
  EXPECT_TRUE(loop.ok()) << loop.err.text;
  return std::move(loop.value);
}

HostCommand shell(const std::string& script) {
  return {"sh", {"-c", script}};
}

DetachedTask runInto(EventLoop& loop, HostCommand cmd, RunOutput& out, int& pending) {
  static const RunLimits limits{64 * 1024 * 1024};
  out = co_await runCombined(loop, std::move(cmd), limits);
  if (--pending == 0) loop.stop();
}

RunOutput runOn(EventLoop& loop, HostCommand cmd) {
  RunOutput out;
  int pending = 1;
  runInto(loop, std::move(cmd), out, pending);
  if (pending > 0) loop.run();
  return out;
}

RunOutput runOnLoop(HostCommand cmd) {
  return runOn(*newLoop(), std::move(cmd));
}

struct CombinedCase {
  const char* label;
  HostCommand cmd;
  std::string output;
  std::string err;
};

TEST(RunCombined, CapturesBothStreamsInOrderWithTheOutcome) {
  const std::vector<CombinedCase> cases = {
      {"streams interleave in write order", shell("printf a; printf b >&2; printf c; printf d >&2"),
       "abcd", ""},
      {"output kept on a failure", shell("echo out; echo err >&2; exit 7"), "out\nerr\n",
       "exit status 7"},
      {"killed by a signal", shell("printf x; kill -KILL $$"), "x", "signal: killed"},
      {"background grandchild holds the pipe", shell("(sleep 0.3; echo late) & echo early"),
       "early\nlate\n", ""},
      {"output closed long before the exit", shell("exec >&- 2>&-; sleep 0.3; exit 4"), "",
       "exit status 4"},
      {"standard input is the null device", {"readlink", {"/proc/self/fd/0"}}, "/dev/null\n", ""},
      {"not found starts nothing",
       {"no-such-program-here", {}},
       "",
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
  };
  for (const CombinedCase& c : cases) {
    SCOPED_TRACE(c.label);
    RunOutput got = runOnLoop(c.cmd);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.err.text, c.err);
    EXPECT_TRUE(noChildLeft());
  }
}

TEST(RunCombined, HasNoSizeLimit) {
  RunOutput got = runOnLoop({"head", {"-c", "5000000", "/dev/zero"}});
  EXPECT_EQ(got.err.text, "");
  EXPECT_EQ(got.output, std::string(5000000, '\0'));
}

TEST(RunCombined, FileThatCannotBeStartedGivesForkExec) {
  TempDir dir;
  dir.writeFile("textfile", "hello\n", 0755);
  ScopedEnv path("PATH", dir.path().c_str());
  RunOutput got = runOnLoop({"textfile", {}});
  EXPECT_EQ(got.err.text, "fork/exec " + dir.at("textfile") + ": exec format error");
  EXPECT_EQ(got.output, "");
  EXPECT_TRUE(noChildLeft());
}

// Runs `count` children at once on one loop; each prints its own number.
void runManyAtOnce(int count) {
  std::unique_ptr<EventLoop> loop = newLoop();
  std::vector<RunOutput> outs(static_cast<size_t>(count));
  int pending = count;
  for (int i = 0; i < count; ++i) {
    runInto(*loop, shell("sleep 0.2; echo " + std::to_string(i) + "; echo e >&2"), outs[i],
            pending);
  }
  loop->run();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(outs[i].output, std::to_string(i) + "\ne\n");
    EXPECT_EQ(outs[i].err.text, "");
  }
}

TEST(RunCombined, ManyRunsAtOnceOnOneLoop) {
  runManyAtOnce(64);
  EXPECT_TRUE(noChildLeft());
}

TEST(RunCombined, RunsOnSeveralLoopsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([] { runManyAtOnce(16); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(noChildLeft());
}

// Lowers the descriptor limit just above what is open and fills every free
// descriptor, so that a run finds only the ones handed back.
class DescriptorsExhausted : public ::testing::Test {
 public:
  void fill() {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
  }
  // Descriptors already open keep working; no new one can be made.
  void forbidNew() {
    rlimit none = saved_;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  void release(size_t count) {
    for (; count > 0 && !fillers_.empty(); --count) {
      close(fillers_.back());
      fillers_.pop_back();
    }
  }

 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highestOpenFd()) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  void TearDown() override {
    release(fillers_.size());
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  static int highestOpenFd() {
    int highest = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) highest = std::max(highest, atoi(entry->d_name));
    closedir(dir);
    return highest;
  }

  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST_F(DescriptorsExhausted, SetupFailuresStartNothing) {
  struct Case {
    size_t free;
    std::string err;
  };
  const std::string sh = findExecutable("sh").value;
  const std::vector<Case> cases = {
      {0, "open /dev/null: too many open files"},
      {1, "pipe2: too many open files"},
      {2, "pipe2: too many open files"},
      {3, "fork/exec " + sh + ": too many open files"},
      {4, "fork/exec " + sh + ": too many open files"},
  };
  std::unique_ptr<EventLoop> loop = newLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    fill();
    release(c.free);
    RunOutput got = runOn(*loop, shell("echo never"));
    EXPECT_EQ(got.err.text, c.err);
    EXPECT_EQ(got.output, "");
    release(fillers_.size());
  }
  EXPECT_TRUE(noChildLeft());
}

// With no descriptor left for a pidfd, only for the rest of the start, the
// child is still awaited and reaped.
TEST_F(DescriptorsExhausted, ChildWithoutPidfdIsStillAwaitedAndReaped) {
  std::unique_ptr<EventLoop> loop = newLoop();
  fill();
  // /dev/null, the output pipe and the status pipe.
  release(5);
  RunOutput out = runOn(*loop, shell("echo out; sleep 0.2; exit 3"));
  EXPECT_EQ(out.output, "out\n");
  EXPECT_EQ(out.err.text, "exit status 3");
  release(fillers_.size());
  EXPECT_TRUE(noChildLeft());
}

}  // namespace
