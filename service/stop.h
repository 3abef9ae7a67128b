#pragma once
// The orderly stop, run by the main thread once the loops serve: it waits for
// SIGTERM, SIGINT or SIGHUP on a signalfd, begins the stop, and waits until the
// service is drained. A second signal meanwhile ends the wait at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

struct StopSteps {
  std::function<void()> begin;      // tell the manager, stop accepting, remove the socket file
  std::function<bool()> drained;    // every loop has stopped accepting and no connection is open
  std::function<void()> graceOver;  // once, when `grace` has passed and it is not drained
};

// Returns the exit status: 0 once drained, 128 + the signal's number when a
// second signal came first (as a shell reports a program that signal ended).
int awaitStop(int signalFd, std::chrono::milliseconds grace, const StopSteps& steps);

// The stop's log lines: its beginning, the end of the grace with connections
// still open, and its end, each count in the right number ("1 connection").
std::string stoppingMessage(size_t open);
std::string graceOverMessage(size_t open, std::chrono::seconds grace);
std::string stoppedMessage(std::chrono::milliseconds took);
