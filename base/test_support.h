#pragma once
// What tests of every folder share: a bounded wait for a condition, a
// temporary directory with files of chosen modes, and an environment variable
// set for the length of one test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

// Polls `done` until it holds, sleeping `step` between looks, for at most
// `limit`: how long it took, or nullopt when it never held.
inline std::optional<std::chrono::milliseconds> waitUntil(
    std::chrono::milliseconds limit, const std::function<bool()>& done,
    std::chrono::milliseconds step = std::chrono::milliseconds{10}) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(step);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Removed with its contents when it goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "usermgmt-test-XXXXXX").string();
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
