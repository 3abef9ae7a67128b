#include "runner/run_status.h"

#include <sys/wait.h>

#include <cerrno>

#include "base/sys_error.h"
#include "runner/exit_status.h"
#include "runner/lookup.h"
#include "runner/spawn.h"

Error runStatusOnly(const HostCommand& cmd) {
  Result<std::string> path = findExecutable(cmd.name);
  if (!path.ok()) return path.err;
  Result<UniqueFd> null = openNullDevice();
  if (!null.ok()) return null.err;
  Spawn child(path.value, cmd, null.value.get(), null.value.get());
  if (Error err = child.start()) return err;
  null.value.reset();
  int status = 0;
  while (waitpid(child.pid(), &status, 0) < 0) {
    if (errno != EINTR) return sysError("waitpid", errno);
  }
  if (Error err = child.reaped()) return err;
  return waitStatusError(status);
}
