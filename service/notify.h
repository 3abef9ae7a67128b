#pragma once
// Tells a service manager how the service is doing: one datagram such as
// "READY=1" to the socket named by $NOTIFY_SOCKET, as sd_notify(3) describes.
// Written here rather than linked from libsystemd: it is a sendto of a few
// bytes, and the service depends on nothing beyond the C library.

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "base/error.h"

class Notifier {
 public:
  // Takes the socket from the environment and removes it there, so that the
  // programs the service runs cannot speak to its manager in its name.
  static Notifier fromEnvironment();

  // Sends `state` without blocking; nothing to do without a socket. A failure
  // (a receiver whose queue is full among them) names the socket.
  Error send(std::string_view state) const;

 private:
  std::string name_;  // as given: a path, or "@" and an abstract name
};
