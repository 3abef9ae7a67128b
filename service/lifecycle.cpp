/*
 * Tells the service manager how the service is doing and carries out the orderly stop. A Notifier
 * takes the socket's name out of the environment, and each send then opens a datagram socket of
 * its own for one message. awaitStop blocks in nextSignal until a stop signal comes, runs the
 * begin step, then alternates between asking whether the service is drained and waiting one poll
 * interval for a second signal.
 */
#include "service/lifecycle.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "service/process_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

// The next stop signal's number; blocks up to `timeout` (-1: for ever), 0 when
// none came. Other signals read meanwhile are dropped.
int nextSignal(int signalFd, int timeoutMs) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      // The wait is worked out again on each pass, so signals that are read and dropped don't
      // lengthen it.
      wait = static_cast<int>(std::max<long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
    }
    pollfd ready{signalFd, POLLIN, 0};
    if (poll(&ready, 1, wait) <= 0) return 0;
    signalfd_siginfo info{};
    if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    const int sig = static_cast<int>(info.ssi_signo);
    if (isStopSignal(sig)) return sig;
  }
}

std::string connections(size_t n) {
  return std::to_string(n) + (n == 1 ? " connection" : " connections");
}

}  // namespace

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
  // The length leaves out a closing zero: in an abstract name every byte within the length counts,
  // so one more would address a different socket.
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

int awaitStop(int signalFd, std::chrono::milliseconds grace, std::chrono::milliseconds drainPoll,
              const StopSteps& steps) {
  // A 0 here can also come from a poll that a signal handler interrupted, so the wait starts over.
  while (nextSignal(signalFd, -1) == 0) {
  }
  steps.begin();
  const Clock::time_point graceEnds = Clock::now() + grace;
  bool graceOver = false;
  while (!steps.drained()) {
    // This wait is also the pause between two drain checks. A second SIGTERM (15) returns 143.
    if (int second = nextSignal(signalFd, static_cast<int>(drainPoll.count())); second != 0) {
      return 128 + second;
    }
    // Looked at after a wait, so the call can come about one drainPoll late; the drain then goes
    // on with no time limit.
    if (!graceOver && Clock::now() >= graceEnds) {
      graceOver = true;
      steps.graceOver();
    }
  }
  return 0;
}

std::string stoppingMessage(size_t open) {
  return "Stopping: " + connections(open) + " open";
}

std::string graceOverMessage(size_t open, std::chrono::seconds grace) {
  return "Stopping: " + connections(open) + " still open after " + std::to_string(grace.count()) +
         " s";
}

std::string stoppedMessage(std::chrono::milliseconds took) {
  return "Stopped after " + std::to_string(took.count()) + " ms";
}
