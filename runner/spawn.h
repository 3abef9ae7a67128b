#pragma once
// Starts one child as runner/portable_spawn.h describes, with argv[0] the
// bare name and the children's environment: through the C library, or where
// the runner has a clone of its own and the kernel takes it, through that
// (runner/own_clone/own_clone.h).

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "runner/child_runner.h"
#include "runner/host_command.h"
#include "runner/own_clone/own_clone.h"
#include "runner/portable_spawn.h"
#include "runner/runner_shared.h"

// Until its exec the child reads memory this holds (its argv and, from our
// own clone, its plan and stack), so a Spawn never moves, and `path` and
// `cmd` must outlive it. The stack goes back once the child has exec'd or
// exited, so a running child holds nothing here.
class Spawn {
 public:
  // For a run on `runner`'s loop: its stack comes from the runner's spares and
  // goes back there, and what the run leaves is the runner's.
  Spawn(ChildRunner& runner, const std::string& path, const HostCommand& cmd, int input,
        int output);
  // For a run awaited by blocking, without a loop: a stack of its own.
  Spawn(RunnerShared& shared, const std::string& path, const HostCommand& cmd, int input,
        int output);
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  // Never blocks: a child that may still be before its exec leaves its stack
  // to the runner's leftovers (runner/leftover_children.h), or, without a
  // runner, mapped for good.
  ~Spawn();

  // Our own clone returns before the child's exec, the C library's once the
  // child has exec'd or ended. Any failure to start, here or from
  // execError(), reads "fork/exec <path>: <description>".
  Error start();

  pid_t pid() const { return pid_; }
  // Its group is listed there from start() until it is reaped through it.
  RunnerShared& shared() const { return shared_; }

  // True once the child has exec'd or ended, and its stack is given back.
  // One load of the report, so a run may ask at every turn.
  bool settleIfReported();

  // Asked once the child has been reaped: the reason it could not exec, if it could not.
  Error execError();

  // SIGKILL to the child's group, which exists from start() on, and to the
  // child itself. Only while it is unreaped, so that neither id can have been
  // reused.
  void killGroup() const;

 private:
  Spawn(RunnerShared& shared, ChildRunner* runner, const std::string& path, const HostCommand& cmd,
        int input, int output);
  // In its runner's children under way once started, until it goes.
  void countUnderWay();
  // Keeps the exec's outcome and gives the stack back.
  void settleNow();
  Error startError() const;

  RunnerShared& shared_;
  ChildRunner* runner_;
  const std::string& path_;
  std::vector<char*> argv_;
  ChildSpec child_{};
  OwnCloneChild ownChild_;  // only from our own clone
  pid_t pid_ = -1;
  bool settled_ = true;
  int startErr_ = 0;
};

// The null device, close-on-exec, for reading and writing.
Result<UniqueFd> openNullDevice();

// The null device for a child's input: the kept one (runner/null_device.h), or
// else one opened now and held in `own`.
Result<int> nullDeviceFor(const RunnerShared& shared, UniqueFd& own);
