#pragma once
// What tests of every folder share: a bounded wait for a condition, a
// temporary directory with files of chosen modes, an environment variable
// set for the length of one test, marked processes and a busy host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The whole of a file under /proc, or what could be read of it: a process that
// ends meanwhile fails the read (ESRCH), which a stream would throw for.
inline std::string readProcFile(const std::filesystem::path& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Live processes (of any parent) whose command line holds `marker`: a test's
// fixtures carry one, so that whatever of theirs escaped can be found.
inline std::vector<pid_t> processesMarked(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code err;
  for (std::filesystem::directory_iterator it("/proc", err), end; !err && it != end;
       it.increment(err)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readProcFile(it->path() / "cmdline").find(marker) == std::string::npos) continue;
    const std::string stat = readProcFile(it->path() / "stat");
    const size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Processes that spin for as long as this lives: a busy host, where a child
// may wait long for its first turn after its clone.
class BusyHost {
 public:
  explicit BusyHost(int spinners) {
    for (int i = 0; i < spinners; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyHost() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyHost(const BusyHost&) = delete;
  BusyHost& operator=(const BusyHost&) = delete;

 private:
  std::vector<pid_t> pids_;
};
