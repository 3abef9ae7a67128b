#include "runner/strays.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace {

// Orphans re-parent to the subreaper's first live thread, the main one; the
// loops' threads have only their runs' children. Read without stdio, since
// every run's end reads it.
std::vector<pid_t> childrenOfMainThread() {
  std::vector<pid_t> children;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
  const UniqueFd list(open(path, O_RDONLY | O_CLOEXEC));
  if (!list.valid()) return children;
  char text[4096];
  pid_t pid = 0;
  for (ssize_t n; (n = read(list.get(), text, sizeof text)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        pid = pid * 10 + (text[i] - '0');
      } else if (pid != 0) {
        children.push_back(pid);
        pid = 0;
      }
    }
  }
  if (pid != 0) children.push_back(pid);
  return children;
}

struct State {
  char letter = '?';
  pid_t group = 0;
};

// From /proc/PID/stat: "pid (comm) S ppid pgrp ..."; the name may hold anything.
State stateOf(pid_t pid) {
  State state;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* stat = std::fopen(path.c_str(), "re");
  if (stat == nullptr) return state;
  char text[512];
  const size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[n] = '\0';
  const std::string line(text);
  const size_t close = line.rfind(')');
  int parent = 0;
  int group = 0;
  if (close != std::string::npos &&
      std::sscanf(line.c_str() + close + 1, " %c %d %d", &state.letter, &parent, &group) == 3) {
    state.group = group;
  }
  return state;
}

}  // namespace

size_t Strays::end() {
  std::lock_guard<std::mutex> guard(oneAtATime_);
  size_t found = 0;
  for (pid_t pid : childrenOfMainThread()) {
    const State state = stateOf(pid);
    const LiveGroups::Owner owner = groups_.ownerOf(pid, state.group);
    if (owner == LiveGroups::Owner::run) continue;
    ++found;
    if (owner == LiveGroups::Owner::unsure) continue;  // looked at again by the next sweep
    if (state.letter == 'Z') {
      int status = 0;
      waitpid(pid, &status, WNOHANG);
      continue;
    }
    const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.valid()) {
      syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    } else {
      kill(pid, SIGKILL);  // before Linux 5.3; still ours and unreaped, so its own
    }
  }
  return found;
}
