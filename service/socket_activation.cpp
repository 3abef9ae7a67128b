/*
 * Takes over a listening Unix socket passed on descriptor 3. The LISTEN_ variables are read and
 * then removed before any decision, so each way out leaves them unset; only then do the pid and
 * the count choose between -1, a failure and the check of the descriptor.
 */
#include "service/socket_activation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/sys_error.h"

namespace {

constexpr int kFirstHandedOver = 3;
constexpr const char* kOp = "socket activation: descriptor 3";

bool namesThisProcess(const char* listenPid) {
  // Compared as text, so "0123" does not match pid 123.
  return listenPid != nullptr && std::to_string(getpid()) == listenPid;
}

Error socketOption(int fd, int option, int& value) {
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) {
    return Error::wrap(kOp, sysError("getsockopt", errno));
  }
  return {};
}

Result<int> checkListener(int fd) {
  if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
    return failure<int>(Error{std::string(kOp) + ": not open"});
  }
  int type = 0, domain = 0, listening = 0;
  for (auto [option, value] : {std::pair{SO_TYPE, &type}, std::pair{SO_DOMAIN, &domain},
                               std::pair{SO_ACCEPTCONN, &listening}}) {
    if (Error err = socketOption(fd, option, *value)) return failure<int>(err);
  }
  if (type != SOCK_STREAM || domain != AF_UNIX || listening == 0) {
    return failure<int>(Error{std::string(kOp) + ": not a listening Unix stream socket"});
  }
  // F_SETFL replaces the status flags, so the present ones are read first and kept.
  int flags = fcntl(fd, F_GETFL);
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return failure<int>(Error::wrap(kOp, sysError("fcntl", errno)));
  }
  return success(fd);
}

}  // namespace

Result<int> takeHandedOverListener() {
  const bool handed = namesThisProcess(getenv("LISTEN_PID"));
  const char* count = getenv("LISTEN_FDS");
  // Copied because the pointer from getenv may not outlive the unsetenv below.
  const std::string fds = count != nullptr ? count : "";
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
  if (!handed) return success(-1);
  // An unset count is an empty string by now and fails just as "0" or "2" does.
  if (fds != "1") {
    return failure<int>(Error{"socket activation: LISTEN_FDS=" + fds + ": want exactly 1"});
  }
  return checkListener(kFirstHandedOver);
}
