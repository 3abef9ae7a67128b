#pragma once
// The process's log: standard error, one whole line per event, headed by the
// local date and time ("2024/03/05 14:07:09 message"). Until the writer thread
// starts, a line is written at once; after, lines go through a bounded queue to
// that thread, so a log nobody reads never holds a loop: lines past the bound
// are dropped and a line saying how many follows once writing works again.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

// The whole line for `message` at `local`; a line feed is added unless the
// message already ends with one.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Writes `message` as one log line stamped with the current local time.
void logLine(std::string_view message);

// Starts the thread that writes queued lines; at most `maxQueuedBytes` wait.
// Call once, with the signals the service handles itself already blocked.
Error startLogWriter(size_t maxQueuedBytes);

// Waits until every line logged so far is written, for at most `timeout`;
// for the last lines before the process ends.
void flushLog(std::chrono::milliseconds timeout);
