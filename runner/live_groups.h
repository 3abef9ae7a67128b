#pragma once
// The process groups of the programs the service has started and not yet
// reaped, every loop's together, so that a service ending at once (a second
// stop signal) can kill them all first: nothing it started outlives it, with
// or without a service manager to kill what is left. A child's group has the
// child's number, which cannot be taken anew while the child is unreaped; so
// a group leaves the list in the same step as its child is reaped, and a kill
// of the list never reaches a number freed meanwhile. Safe from any thread.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

class LiveGroups {
 public:
  LiveGroups() = default;
  LiveGroups(const LiveGroups&) = delete;
  LiveGroups& operator=(const LiveGroups&) = delete;

  // Held by a spawn from before its clone until its child is listed: a child
  // not listed then may be that one, not a stray (runner/strays.h).
  class Starting {
   public:
    explicit Starting(LiveGroups& groups);
    ~Starting();
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;

   private:
    LiveGroups& groups_;
  };

  // A child just cloned, whose group is being made with its number.
  void add(pid_t child);
  // waitpid(child, &status, options) (WNOHANG or none; EINTR is retried),
  // taking the group off the list once the child is reaped, or was already
  // (ECHILD). A wait that blocks does so outside the list's locks; the reaps
  // of several loops go on at once.
  pid_t reap(pid_t child, int& status, int options);
  // SIGKILL to every group listed; how many there were.
  size_t killAll();

  size_t size() const;

  // Whose a child of the service with that group is: a run's (listed, or in
  // a listed group), perhaps a run's (a spawn is between its clone and
  // add()), or no run's.
  enum class Owner { run, unsure, none };
  Owner ownerOf(pid_t pid, pid_t group) const;

 private:
  // Spawns and reaps hold `steps_` shared, each changing the list under
  // `lock_` alone; a kill of every group and a look at who owns a child hold
  // it exclusively, so that they never see a child reaped and still listed,
  // nor one cloned and not yet counted as starting or listed.
  mutable std::shared_mutex steps_;
  mutable std::mutex lock_;
  std::unordered_set<pid_t> groups_;
  int starting_ = 0;
};
