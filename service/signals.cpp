/*
 * Blocks SIGTERM, SIGINT and SIGHUP and opens a signalfd for them; both steps take their set from
 * one helper, so the signals blocked are the same ones the descriptor reads.
 */
#include "service/signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace {

sigset_t stopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  return stops;
}

}  // namespace

Error blockStopSignals() {
  const sigset_t stops = stopSignals();
  // The error number is the return value here; errno is not set.
  if (int number = pthread_sigmask(SIG_BLOCK, &stops, nullptr); number != 0) {
    return sysError("pthread_sigmask", number);
  }
  return {};
}

void setOwnSignalDispositions() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
}

Result<int> stopSignalFd() {
  const sigset_t stops = stopSignals();
  int fd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (fd < 0) return failure<int>(sysError("signalfd", errno));
  return success(fd);
}
