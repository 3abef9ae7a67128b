/*
 * Keeps the pids of children not yet reaped, each doubling as a process group id. Changes hold
 * steps_ shared, with lock_ guarding the data among them; ownerOf() and killAll() hold steps_
 * alone, so they see no change half made.
 */
#include "runner/live_groups.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

LiveGroups::Starting::Starting(LiveGroups& groups) : groups_(groups) {
  const std::shared_lock<std::shared_mutex> step(groups_.steps_);
  const std::lock_guard<std::mutex> guard(groups_.lock_);
  ++groups_.starting_;
}

LiveGroups::Starting::~Starting() {
  const std::shared_lock<std::shared_mutex> step(groups_.steps_);
  const std::lock_guard<std::mutex> guard(groups_.lock_);
  --groups_.starting_;
}

LiveGroups::Owner LiveGroups::ownerOf(pid_t pid, pid_t group) const {
  const std::lock_guard<std::shared_mutex> alone(steps_);
  if (groups_.contains(pid) || groups_.contains(group)) return Owner::run;
  // While a start is counted, its child may exist but not be listed, so a miss proves nothing.
  return starting_ > 0 ? Owner::unsure : Owner::none;
}

void LiveGroups::add(pid_t child) {
  const std::shared_lock<std::shared_mutex> step(steps_);
  const std::lock_guard<std::mutex> guard(lock_);
  groups_.insert(child);
}

pid_t LiveGroups::reap(pid_t child, int& status, int options) {
  if ((options & WNOHANG) == 0) {
    // Until it has ended, without reaping it: the lock is not held meanwhile.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  // Reaping frees the pid for reuse; holding steps_ until the erase keeps killAll() from
  // signalling a stranger's group.
  const std::shared_lock<std::shared_mutex> step(steps_);
  pid_t got;
  do {
    got = waitpid(child, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // At 0 the child still runs and stays listed; ECHILD leaves nothing to reap, so its entry goes
  // too.
  if (got == child || (got < 0 && errno == ECHILD)) {
    const int err = errno;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      groups_.erase(child);
    }
    errno = err;
  }
  return got;
}

size_t LiveGroups::killAll() {
  const std::lock_guard<std::shared_mutex> alone(steps_);
  for (pid_t group : groups_) kill(-group, SIGKILL);
  return groups_.size();
}

size_t LiveGroups::size() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return groups_.size();
}
