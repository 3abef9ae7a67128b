#pragma once
// The service's life as its manager sees it: notices of readiness and of the
// stop (sd_notify(3)), and the orderly stop itself.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

// Tells a service manager how the service is doing: one datagram such as
// "READY=1" to the socket named by $NOTIFY_SOCKET, as sd_notify(3) describes.
// Written here rather than linked from libsystemd: it is a sendto of a few
// bytes, and the service depends on nothing beyond the C library.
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

// The orderly stop, run by the main thread once the loops serve: it waits for
// a stop signal (service/process_setup.h) on a signalfd, begins the stop, and waits until the
// service is drained. A second signal meanwhile ends the wait at once.

struct StopSteps {
  std::function<void()> begin;      // tell the manager, stop accepting, remove the socket file
  std::function<bool()> drained;    // every loop has stopped accepting and no connection is open
  std::function<void()> graceOver;  // once, when `grace` has passed and it is not drained
};

// Whether it has drained is looked at every `drainPoll`. Returns the exit
// status: 0 once drained, 128 + the signal's number when a second signal came
// first (as a shell reports a program that signal ended).
int awaitStop(int signalFd, std::chrono::milliseconds grace, std::chrono::milliseconds drainPoll,
              const StopSteps& steps);

// The stop's log lines: its beginning, the end of the grace with connections
// still open, and its end, each count in the right number ("1 connection").
std::string stoppingMessage(size_t open);
std::string graceOverMessage(size_t open, std::chrono::seconds grace);
std::string stoppedMessage(std::chrono::milliseconds took);
