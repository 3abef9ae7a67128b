#include "runner/run_combined.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loop/alarm.h"
#include "runner/lookup.h"
#include "runner/test_support.h"

namespace {

using namespace std::chrono_literals;

const RunLimits kLimits{64 * 1024 * 1024};

HostCommand shell(const std::string& script) {
  return {"sh", {"-c", script}};
}

// A run's outcome, with every byte its pieces held.
struct Ran {
  std::string output;
  Error err;
};

// Takes a piece, or refuses it (false).
using Taker = std::function<bool(std::string_view)>;

// Pulls the run's pieces as production does.
Async<Error> pullAll(CombinedRun& run, const Taker& take) {
  while (std::optional<std::string_view> piece = co_await run.next()) {
    if (!take(*piece)) run.refuse();
  }
  co_return co_await run.finish();
}

DetachedTask runInto(ChildRunner& runner, HostCommand cmd, Ran& out, int& pending,
                     Alarm* abandon = nullptr, const RunLimits* limits = &kLimits) {
  CombinedRun run(runner, std::move(cmd), *limits, abandon);
  out.err = co_await pullAll(run, [&out](std::string_view piece) {
    out.output.append(piece);
    return true;
  });
  if (--pending == 0) runner.loop.stop();
}

int openFdCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 3;  // ".", ".." and the directory's own descriptor
}

DetachedTask countFdsAfter(EventLoop& loop, std::chrono::milliseconds delay, int& count,
                           int& pending) {
  co_await sleepFor(loop, delay);
  count = openFdCount();
  if (--pending == 0) loop.stop();
}

Ran runOn(ChildRunner& runner, HostCommand cmd) {
  Ran out;
  int pending = 1;
  runInto(runner, std::move(cmd), out, pending);
  if (pending > 0) runner.loop.run();
  return out;
}

Ran runOnLoop(HostCommand cmd) {
  TestRunner test;
  return runOn(test.runner, std::move(cmd));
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
    Ran got = runOnLoop(c.cmd);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.err.text, c.err);
    EXPECT_TRUE(noChildLeft());
  }
}

// The reading end is non-blocking; the program's end, which both its output
// and its error are, is not.
TEST(RunCombined, TheProgramWritesToABlockingOutput) {
  Ran got = runOnLoop({"grep", {"^flags", "/proc/self/fdinfo/1", "/proc/self/fdinfo/2"}});
  EXPECT_EQ(got.err.text, "");
  std::istringstream lines(got.output);
  int seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    const unsigned long flags = std::stoul(line.substr(line.rfind('\t') + 1), nullptr, 8);
    EXPECT_EQ(flags & O_NONBLOCK, 0u) << line;
  }
  EXPECT_EQ(seen, 2) << got.output;
}

TEST(RunCombined, CapturesALargeOutputWhole) {
  Ran got = runOnLoop({"head", {"-c", "5000000", "/dev/zero"}});
  EXPECT_EQ(got.err.text, "");
  EXPECT_EQ(got.output, std::string(5000000, '\0'));
}

// After a small output the next run of that program waits for the end first.
// An output that has since outgrown the pipe blocks its writer until that wait
// gives up, and still arrives whole.
TEST(RunCombined, AnOutputThatOutgrewThePipeSinceTheLastRunArrivesWhole) {
  TestRunner test;
  EXPECT_EQ(runOn(test.runner, shell("printf small")).output, "small");
  Ran got = runOn(test.runner, shell("head -c 1000000 /dev/zero; echo done"));
  EXPECT_EQ(got.err.text, "");
  EXPECT_EQ(got.output, std::string(1000000, '\0') + "done\n");
}

TEST(RunCombined, FileThatCannotBeStartedGivesForkExec) {
  TempDir dir;
  dir.writeFile("textfile", "hello\n", 0755);
  ScopedEnv path("PATH", dir.path().c_str());
  Ran got = runOnLoop({"textfile", {}});
  EXPECT_EQ(got.err.text, "fork/exec " + dir.at("textfile") + ": exec format error");
  EXPECT_EQ(got.output, "");
  EXPECT_TRUE(noChildLeft());
}

// Runs `count` children at once on one loop; each prints its own number.
void runManyAtOnce(RunnerShared& shared, int count) {
  std::unique_ptr<EventLoop> loop = newLoop();
  ChildRunner runner(*loop, shared);
  std::vector<Ran> outs(static_cast<size_t>(count));
  int pending = count;
  for (int i = 0; i < count; ++i) {
    runInto(runner, shell("sleep 0.2; echo " + std::to_string(i) + "; echo e >&2"), outs[i],
            pending);
  }
  loop->run();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(outs[i].output, std::to_string(i) + "\ne\n");
    EXPECT_EQ(outs[i].err.text, "");
  }
}

TEST(RunCombined, ManyRunsAtOnceOnOneLoop) {
  TestShared shared;
  runManyAtOnce(shared, 64);
  EXPECT_TRUE(noChildLeft());
}

TEST(RunCombined, RunsOnSeveralLoopsAtOnce) {
  TestShared shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&shared] { runManyAtOnce(shared, 16); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(noChildLeft());
}

// The caller gives up on a run after `after`: it ends at once, killed, with
// every process of its group, and is reaped.
TEST(RunCombined, AbandonedRunIsKilledWithItsGroupAndReaped) {
  struct Case {
    const char* label;
    HostCommand cmd;
    std::chrono::milliseconds after;
  };
  const std::vector<Case> cases = {
      {"while it runs", {"sleep", {"30"}}, 100ms},
      {"as soon as it is started, maybe before its exec", {"sleep", {"30"}}, 0ms},
      {"a pipeline through its shell", shell("sleep 30 | sleep 31; echo never"), 100ms},
      {"with its output closed", shell("exec >&- 2>&-; sleep 30"), 100ms},
      {"a background grandchild holding the output", shell("sleep 30 & echo $!; wait"), 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestRunner test;
    Alarm abandon(*test.loop);
    abandon.expireAfter(c.after);
    Ran out;
    int pending = 1;
    const auto start = std::chrono::steady_clock::now();
    runInto(test.runner, c.cmd, out, pending, &abandon);
    test.loop->run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.err.text, "signal: killed");
    // Generous for a loaded machine; a run left to itself takes 30 s.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_TRUE(noChildLeft());
    if (!out.output.empty()) {
      // The grandchild got the kill too: it is gone or a zombie of init's.
      const std::string stat = "/proc/" + std::to_string(std::stoi(out.output)) + "/stat";
      EXPECT_TRUE(waitUntil(2s, [&stat] {
        std::ifstream in(stat);
        std::string pid, name, state;
        return !(in >> pid >> name >> state) || state == "Z";
      }));
    }
    EXPECT_EQ(test.runner.leftovers.count(), 0u);
  }
}

// Once the first process has ended, what it left holding the output has the bound's time, then is
// killed; the run ends with what was written and the first process's own status.
TEST(RunCombined, WhatOutlivesTheChildHasABoundedTime) {
  const std::vector<CombinedCase> cases = {
      {"a background member holding the output", shell("sleep 30 & echo started"), "started\n", ""},
      {"the first process killed, its pipeline running",
       shell("sleep 30 | sleep 31 & echo started; kill -KILL $$"), "started\n", "signal: killed"},
  };
  for (const CombinedCase& c : cases) {
    SCOPED_TRACE(c.label);
    RunnerBounds bounds = testRunnerBounds();
    bounds.groupAfterChild = 200ms;
    TestRunner test(bounds);
    const auto start = std::chrono::steady_clock::now();
    const Ran out = runOn(test.runner, c.cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.err.text, c.err);
    EXPECT_GE(took, 200ms);
    // Generous for a loaded machine; left to itself the group takes 30 s.
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_TRUE(noChildLeft());
  }
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(field) + ":", 0) == 0)
      return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

TEST(RunCombined, OutputPastTheCapKillsTheRun) {
  struct Case {
    const char* label;
    HostCommand cmd;
    size_t cap;
    size_t kept;
    std::string err;
  };
  const size_t cap = 4 * 1024 * 1024;
  const std::string capText = std::to_string(cap);
  const std::string overText = std::to_string(cap + 1);
  const std::vector<Case> cases = {
      {"exactly the cap", {"head", {"-c", capText, "/dev/zero"}}, cap, cap, ""},
      {"one byte more", {"head", {"-c", overText, "/dev/zero"}}, cap, cap, "output too large"},
      {"a flood", {"yes", {}}, cap, cap, "output too large"},
      {"a flood through a pipeline", shell("yes | cat"), cap, cap, "output too large"},
      {"a small cap", shell("echo 123456789"), 4, 4, "output too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunLimits limits{c.cap};
    TestRunner test;
    Ran out;
    int pending = 1;
    runInto(test.runner, c.cmd, out, pending, nullptr, &limits);
    test.loop->run();
    EXPECT_EQ(out.err.text, c.err);
    EXPECT_EQ(out.output.size(), c.kept);
    EXPECT_TRUE(noChildLeft());
  }
}

DetachedTask runTaking(ChildRunner& runner, HostCommand cmd, const RunLimits& limits,
                       const Taker& take, Error& out) {
  CombinedRun run(runner, std::move(cmd), limits);
  out = co_await pullAll(run, take);
  runner.loop.stop();
}

// The output comes piece by piece; the bound counts what was read, and a
// refused piece ends the run as the bound does.
TEST(RunCombined, PiecesArriveAsTheOutputDoes) {
  struct Case {
    const char* label;
    HostCommand cmd;
    size_t cap;
    size_t refuseAfter;  // pieces are refused once more than this is taken
    std::string output;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"small", shell("echo out; echo err >&2"), 1024, SIZE_MAX, "out\nerr\n", ""},
      {"large",
       {"head", {"-c", "3000000", "/dev/zero"}},
       4000000,
       SIZE_MAX,
       std::string(3000000, '\0'),
       ""},
      {"at the bound", shell("echo 123456789"), 4, SIZE_MAX, "1234", "output too large"},
      {"refused", {"yes", {}}, 4000000, 100000, "", "output too large"},
      {"failed status", shell("echo no; exit 3"), 1024, SIZE_MAX, "no\n", "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string given;
    const Taker take = [&](std::string_view piece) {
      given.append(piece);
      return given.size() <= c.refuseAfter;
    };
    TestRunner test;
    Error err;
    runTaking(test.runner, c.cmd, RunLimits{c.cap}, take, err);
    test.loop->run();
    EXPECT_EQ(err.text, c.err);
    if (c.refuseAfter == SIZE_MAX) {
      EXPECT_EQ(given, c.output);
    } else {
      EXPECT_GT(given.size(), c.refuseAfter);
      EXPECT_LT(given.size(), c.refuseAfter + 2 * 1024 * 1024);
    }
    EXPECT_TRUE(noChildLeft());
  }
}

// Sanitizer runtimes keep freed memory and add their own, so memory figures say
// little under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A flood costs the runner one read buffer, however much of it is taken.
TEST(RunCombined, FloodHoldsOneReadBuffer) {
  const size_t cap = 96 * 1024 * 1024;
  TestRunner test;
  // Resets the peak to what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKb("VmRSS");
  size_t given = 0;
  const Taker counted = [&given](std::string_view piece) {
    given += piece.size();
    return true;
  };
  Error err;
  runTaking(test.runner, {"yes", {}}, RunLimits{cap}, counted, err);
  test.loop->run();
  EXPECT_EQ(err.text, "output too large");
  EXPECT_EQ(given, cap);
  const long grewKb = statusKb("VmHWM") - before;
  std::cout << "peak over the resident size before: " << grewKb << " KiB for a cap of "
            << cap / (1024 * 1024) << " MiB\n";
  if (!kSanitized) {
    const long readBufferKb = testRunnerBounds().largePipeBytes / 1024;
    EXPECT_LT(grewKb, 4 * readBufferKb);
  }
}

// Once started a run holds one descriptor here besides its client's socket:
// the output pipe's reading end while the output is open, then a pidfd for a
// child that runs on.
TEST(RunCombined, RunningChildHoldsOneDescriptor) {
  for (const HostCommand& cmd :
       {HostCommand{"sleep", {"0.6"}}, shell("exec >&- 2>&-; sleep 0.6")}) {
    SCOPED_TRACE(cmd.name);
    TestRunner test;
    const int before = openFdCount();
    int during = -1;
    Ran out;
    int pending = 2;
    runInto(test.runner, cmd, out, pending);
    countFdsAfter(*test.loop, 300ms, during, pending);
    test.loop->run();
    EXPECT_EQ(out.err.text, "");
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(openFdCount(), before);
  }
}

// Keeps a run's coroutine, so that a test can destroy it mid-way.
struct HeldRun {
  struct promise_type {
    HeldRun get_return_object() {
      return HeldRun{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  explicit HeldRun(std::coroutine_handle<promise_type> h) : handle(h) {}
  HeldRun(HeldRun&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  HeldRun& operator=(HeldRun&&) = delete;
  ~HeldRun() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

HeldRun holdRun(ChildRunner& runner, HostCommand cmd) {
  CombinedRun run(runner, std::move(cmd), kLimits);
  (void)co_await run.finish();
}

// A run destroyed before its end never blocks the loop: its child is killed,
// and its stack and the child itself are settled by the runner, at its next
// spawn or by its own sweep while its loop runs on, or at its end.
TEST(RunCombined, DestroyedRunLeavesNothingBehind) {
  enum class Settled { bySpawns, bySweep, atTheEnd };
  struct Case {
    const char* label;
    std::chrono::milliseconds after;
    Settled by;
  };
  const std::vector<Case> cases = {
      {"at once, maybe before its exec; by the next spawns", 0ms, Settled::bySpawns},
      {"while it runs; by the next spawns", 100ms, Settled::bySpawns},
      {"at once, maybe before its exec; by the sweep", 0ms, Settled::bySweep},
      {"while it runs; by the sweep", 100ms, Settled::bySweep},
      {"while it runs; at the runner's end", 100ms, Settled::atTheEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunnerBounds bounds = testRunnerBounds();
    if (c.by != Settled::bySweep) bounds.leftoverSweep = std::chrono::hours(1);
    TestRunner test(bounds);
    {
      HeldRun run = holdRun(test.runner, {"sleep", {"30"}});
      if (c.after.count() > 0) {
        stopAfter(*test.loop, c.after);
        test.loop->run();
      }
    }
    LeftoverChildren& left = test.runner.leftovers;
    EXPECT_GE(left.count(), 1u);
    if (c.by == Settled::atTheEnd) continue;  // the runner's end must reap it
    const auto none = [&left] { return left.count() == 0; };
    if (c.by == Settled::bySpawns) {
      EXPECT_TRUE(waitUntil(5s, [&] {
        EXPECT_EQ(runOn(test.runner, {"true", {}}).err.text, "");
        return none();
      }));
    } else {
      EXPECT_TRUE(runUntil(*test.loop, none, 5s));
    }
  }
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
  };
  TestRunner test;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    fill();
    release(c.free);
    Ran got = runOn(test.runner, shell("echo never"));
    EXPECT_EQ(got.err.text, c.err);
    EXPECT_EQ(got.output, "");
    release(fillers_.size());
  }
  EXPECT_TRUE(noChildLeft());
}

DetachedTask forbidNewAfter(EventLoop& loop, std::chrono::milliseconds delay,
                            DescriptorsExhausted& fixture) {
  co_await sleepFor(loop, delay);
  fixture.forbidNew();
}

// With no descriptor left for a pidfd when the output has ended before the
// child, the child is still awaited and reaped.
TEST_F(DescriptorsExhausted, ChildWithoutPidfdIsStillAwaitedAndReaped) {
  TestRunner test;
  Ran out;
  int pending = 1;
  runInto(test.runner, shell("echo out; sleep 0.2; exec >&- 2>&-; sleep 0.2; exit 3"), out,
          pending);
  forbidNewAfter(*test.loop, 100ms, *this);
  test.loop->run();
  EXPECT_EQ(out.output, "out\n");
  EXPECT_EQ(out.err.text, "exit status 3");
  EXPECT_TRUE(noChildLeft());
}

}  // namespace
