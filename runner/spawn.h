#pragma once
// Starts one child without copying the service: a clone that shares the
// service's memory until its exec, as vfork does, without holding the
// spawning thread meanwhile. The child gets the found file with argv[0] the
// bare name, the environment and working directory unchanged, `input` on 0
// and `output` on 1 and 2 and no other descriptor, the broken-pipe signal at
// its default action, no signal blocked, and a process group of its own.

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "loop/event_loop.h"
#include "loop/task.h"
#include "loop/timer.h"
#include "runner/child_stack.h"
#include "runner/child_start.h"
#include "runner/host_command.h"

// Until its exec the child runs on memory this holds (its plan, argv,
// environment and stack), so a Spawn never moves, and `path` and `cmd` must
// outlive it. Whether the exec succeeded comes through a status pipe that
// closes on exec or exit, after the errno of a failed exec; the stack goes
// back to the thread's spares and the pipe is closed only at that end, so a
// running child then holds just its pidfd here. The spawning thread goes on
// meanwhile: held until the exec, as by vfork, a loop would stall for as long
// as the child takes to get there.
class Spawn {
 public:
  Spawn(const std::string& path, const HostCommand& cmd, int input, int output);
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  // Never blocks: a child that may still be before its exec leaves its stack
  // and status pipe to the thread's leftovers (runner/leftover_children.h).
  ~Spawn();

  // Clones the child and returns at once, before its exec. Any failure to
  // start, here or from outcome(), reads "fork/exec <path>: <description>".
  Error start();

  pid_t pid() const { return pid_; }
  // Close-on-exec; -1 when no descriptor was left for one.
  int pidfd() const { return pidfd_.get(); }

  // Ends once the child has exec'd or ended, with the reason it could not
  // exec; the loop runs on meanwhile. When `abandon` expires first, the child
  // and its group are killed and the wait goes on to that end.
  Async<Error> execution(EventLoop& loop, Timer* abandon = nullptr);

  // Settles without waiting if the child has exec'd or ended already (as it
  // has once any output of its program arrived); true once settled. A run
  // that reads the output first learns of the exec without a wake of its own.
  bool settleIfReported();

  // Whether the child could exec. Blocks until it has exec'd or ended, as at
  // start-up.
  Error outcome();

  // SIGKILL to the child's group and to the child itself, which is not yet
  // in a group of its own just after its clone. Only while it is unreaped,
  // so that neither id can have been reused.
  void killGroup() const;

 private:
  // True once the status pipe has reached its end: the child has exec'd or
  // exited and no longer runs on its stack.
  bool reportEnded();
  // Gives the stack back and closes the status pipe.
  void settleNow();
  Error startError() const;

  const std::string& path_;
  std::vector<char*> argv_;
  std::vector<char*> env_;
  ChildPlan plan_{};
  ChildStack stack_;
  UniqueFd report_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool settled_ = true;
  int startErr_ = 0;
  bool reportBroken_ = false;
};

// The descriptor limit children get in place of the service's own: the one it
// was started with, before it raised its soft limit for its connections, since
// programs that use select() cannot take descriptors beyond 1023. Set once,
// before any loop thread starts.
void setChildDescriptorLimit(const rlimit& limit);

// The null device, close-on-exec, for reading and writing.
Result<UniqueFd> openNullDevice();
