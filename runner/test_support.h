#pragma once
// Test-only helpers: a loop with a runner of its own, a temporary directory
// with files of chosen modes, an environment variable set for the length of
// one test, and a bounded wait for a condition.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "loop/event_loop.h"
#include "runner/child_runner.h"
#include "runner/runner_bounds.h"
#include "runner/runner_shared.h"

// The service's runner bounds, except a quicker sweep of leftovers; a test
// that needs small bounds changes the ones it needs.
inline RunnerBounds testRunnerBounds() {
  using namespace std::chrono_literals;
  return RunnerBounds{
      .largePipesAtOnce = 16,
      .largePipeBytes = 1024 * 1024,
      .handOverSlots = 16,
      .handOverFrom = 1024,
      .ownTableWait = 1s,
      .endPatience = 50ms,
      .readsPerTurn = 16,
      .bytesPerTurn = 4 * 1024 * 1024,
      .spareStacks = 16,
      .programsKept = 8,
      .leftoverSweep = 10ms,
  };
}

inline std::unique_ptr<EventLoop> newLoop() {
  Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
  EXPECT_TRUE(loop.ok()) << loop.err.text;
  return std::move(loop.value);
}

// A loop, its runner, and a shared part of their own: nothing a test does
// reaches the next one through them.
struct TestRunner {
  explicit TestRunner(const RunnerBounds& bounds = testRunnerBounds())
      : shared(bounds), loop(newLoop()), runner(*loop, shared) {}

  RunnerShared shared;
  std::unique_ptr<EventLoop> loop;
  ChildRunner runner;
};

// Looks at `done` every few milliseconds, for at most `limit`; its last answer.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "runner-test-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& relative) const { return path_ + "/" + relative; }

  void makeDir(const std::string& relative) const {
    std::filesystem::create_directories(at(relative));
  }
  void writeFile(const std::string& relative, const std::string& contents, mode_t mode) const {
    std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
    std::ofstream(at(relative)) << contents;
    EXPECT_EQ(chmod(at(relative).c_str(), mode), 0);
  }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Every child this process started has been reaped.
inline bool noChildLeft() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}
