/*
 * Finds the program, starts it on the null device, blocks until it is reaped and turns its wait
 * status into an error.
 */
#include "runner/run_status.h"

#include <sys/wait.h>

#include <cerrno>

#include "base/sys_error.h"
#include "runner/exit_status.h"
#include "runner/lookup.h"
#include "runner/spawn.h"

Error runStatusOnly(RunnerShared& shared, const HostCommand& cmd) {
  Result<std::string> path = findExecutable(cmd.name);
  if (!path.ok()) return path.err;
  UniqueFd ownNull;
  Result<int> null = nullDeviceFor(shared, ownNull);
  if (!null.ok()) return null.err;
  Spawn child(shared, path.value, cmd, null.value, null.value);
  if (Error err = child.start()) return err;
  ownNull.reset();
  int status = 0;
  while (shared.groups.reap(child.pid(), status, 0) < 0) {
    if (errno != EINTR) return sysError("waitpid", errno);
  }
  // Asked only after the reap, since settling drops the stack the child ran on; a failed exec
  // outranks the exit status.
  if (Error err = child.execError()) return err;
  return waitStatusError(status);
}
