#include "service/notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/sys_error.h"
#include "base/unique_fd.h"

Notifier Notifier::fromEnvironment() {
  Notifier notifier;
  if (const char* name = getenv("NOTIFY_SOCKET")) notifier.name_ = name;
  unsetenv("NOTIFY_SOCKET");
  return notifier;
}

Error Notifier::send(std::string_view state) const {
  if (name_.empty()) return {};
  const std::string op = "notify " + name_;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((name_[0] != '/' && name_[0] != '@') || name_.size() > sizeof address.sun_path) {
    return Error{op + ": not a Unix socket address"};
  }
  std::memcpy(address.sun_path, name_.data(), name_.size());
  if (name_[0] == '@') address.sun_path[0] = '\0';  // an abstract name, not a file
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::wrap(op, sysError("socket", errno));
  // Never waits: a manager that does not take the datagram (its queue full)
  // must not hold the service's start or its stop; the caller logs the failure.
  if (sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    return Error::wrap(op, sysError("sendto", errno));
  }
  return {};
}
