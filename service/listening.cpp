/*
 * Supplies the service's listening socket. takeHandedOverListener() reads the activation variables
 * and, when they name this process, has checkListener() verify descriptor 3 and set its flags; -1
 * leaves the caller to bind a socket itself. For that, someoneAccepts() probes for a live
 * instance, readListenBacklog() gets the queue length, and listenUnix() binds and listens. The
 * probe has to come first, since the bind fails on any file already at the path. boundAddress()
 * serves sockets from either source.
 */
#include "service/listening.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace {

constexpr int kFirstHandedOver = 3;
constexpr const char* kOp = "socket activation: descriptor 3";

// Compared as text, so only the plain decimal form of the process id matches; an unset variable
// never does.
bool namesThisProcess(const char* listenPid) {
  return listenPid != nullptr && std::to_string(getpid()) == listenPid;
}

Error socketOption(int fd, int option, int& value) {
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) {
    return Error::wrap(kOp, sysError("getsockopt", errno));
  }
  return {};
}

// The flags change only once the descriptor is known to be a listening Unix stream socket. A
// failure does not close it.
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
  int flags = fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags, so O_NONBLOCK is added to those just read. If that read
  // failed, the test of `flags` stops before a -1 is written back.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return failure<int>(Error::wrap(kOp, sysError("fcntl", errno)));
  }
  return success(fd);
}

constexpr int kFallbackBacklog = 128;
constexpr long kTooLarge = 16777215;

}  // namespace

Result<int> takeHandedOverListener() {
  const bool handed = namesThisProcess(getenv("LISTEN_PID"));
  const char* count = getenv("LISTEN_FDS");
  // Copied before unsetenv(), which may invalidate the pointer getenv() returned.
  const std::string fds = count != nullptr ? count : "";
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
  if (!handed) return success(-1);
  if (fds != "1") {
    return failure<int>(Error{"socket activation: LISTEN_FDS=" + fds + ": want exactly 1"});
  }
  return checkListener(kFirstHandedOver);
}

bool someoneAccepts(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  // Non-blocking, so that a full queue gives EAGAIN at once instead of holding up the start until
  // the other instance accepts.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;  // the bind that follows reports the cause
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  return errno == EAGAIN;  // a full queue still has a listener behind it
}

int backlogFromSomaxconn(std::string_view contents) {
  size_t at = contents.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return kFallbackBacklog;
  long value = 0;
  size_t digits = 0;
  for (; at < contents.size() && contents[at] >= '0' && contents[at] <= '9'; ++at, ++digits) {
    // With "300 400" this goes 3, 30, 300 and stops at the space. The limit is tested after each
    // digit, so the multiplication cannot overflow.
    value = value * 10 + (contents[at] - '0');
    if (value >= kTooLarge) return kFallbackBacklog;
  }
  if (digits == 0 || value == 0) return kFallbackBacklog;
  return static_cast<int>(value);
}

int readListenBacklog() {
  int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFallbackBacklog;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return kFallbackBacklog;
  return backlogFromSomaxconn(std::string_view(buf, static_cast<size_t>(n)));
}

Result<int> listenUnix(const char* path, int backlog) {
  const std::string op = std::string("listen unix ") + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An overlong path gets the error text a failed bind would give, before any descriptor is
  // opened.
  if (std::strlen(path) >= sizeof address.sun_path) {
    return failure<int>(Error::wrap(op, sysError("bind", ENAMETOOLONG)));
  }
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure<int>(Error::wrap(op, sysError("socket", errno)));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    // Built before close(), which may overwrite the errno it reports.
    Error err = Error::wrap(op, sysError("bind", errno));
    close(fd);
    return failure<int>(err);
  }
  if (listen(fd, backlog) < 0) {
    Error err = Error::wrap(op, sysError("listen", errno));
    close(fd);
    return failure<int>(err);
  }
  return success(fd);
}

Result<std::string> boundAddress(int fd) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
    return failure<std::string>(sysError("getsockname", errno));
  }
  // An unbound socket reports only its family, so `size` ends where sun_path begins and the name
  // comes out empty.
  const size_t pathBytes =
      size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  std::string name(address.sun_path, std::min(pathBytes, sizeof address.sun_path));
  if (!name.empty() && name[0] != '\0') {
    name.resize(std::strlen(name.c_str()));  // a path: up to its terminating zero
    return success(name);
  }
  // An abstract name is delimited by its length and may contain zeros, so strlen cannot measure
  // it. The bytes zero, a, zero, b become "@a@b".
  for (char& c : name) {
    if (c == '\0') c = '@';
  }
  return success(name);
}
