#pragma once
// The process's log: standard error, one whole line per event, headed by the
// local date and time ("2024/03/05 14:07:09 message"). Lines are written with
// one write under a lock, so lines from different threads never interleave.

#include <ctime>
#include <string>
#include <string_view>

// The whole line for `message` at `local`; a line feed is added unless the
// message already ends with one.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Writes `message` as one log line stamped with the current local time.
void logLine(std::string_view message);
