#include "service/stop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;

// How often the drain is looked at: a stop then ends at most this much after
// its last connection, without the loops having to report each close.
constexpr std::chrono::milliseconds kDrainPoll{10};

// The next signal's number; blocks up to `timeout` (-1: for ever), 0 when none came.
int nextSignal(int signalFd, int timeoutMs) {
  pollfd ready{signalFd, POLLIN, 0};
  int n = poll(&ready, 1, timeoutMs);
  if (n <= 0) return 0;
  signalfd_siginfo info{};
  if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

std::string connections(size_t n) {
  return std::to_string(n) + (n == 1 ? " connection" : " connections");
}

}  // namespace

int awaitStop(int signalFd, std::chrono::milliseconds grace, const StopSteps& steps) {
  while (nextSignal(signalFd, -1) == 0) {
  }
  steps.begin();
  const Clock::time_point graceEnds = Clock::now() + grace;
  bool graceOver = false;
  while (!steps.drained()) {
    if (int second = nextSignal(signalFd, static_cast<int>(kDrainPoll.count())); second != 0) {
      return 128 + second;
    }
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
