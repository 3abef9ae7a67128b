#pragma once
// The process's log: standard error, one whole line per event, headed by the
// local date and time ("2024/03/05 14:07:09 message"), except when standard
// error is the journal's stream, which stamps each line itself. Until the writer thread
// starts, a line is written at once; after, lines go through a bounded queue to
// that thread, so a log nobody reads never holds a loop: lines past the bound
// are dropped and a line saying how many follows once writing works again.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

// The whole line for `message`, stamped with `local` unless it is null; a line
// feed is added unless the message already ends with one.
std::string formatLogLine(const std::tm* local, std::string_view message);

// Whether `fd` is the stream that `journalStream` names ("DEVICE:INODE", as
// systemd sets JOURNAL_STREAM for a unit whose output goes to the journal).
// False for a null or malformed name, and for a descriptor it does not name
// (a program started by such a unit with its standard error redirected).
bool isJournalStream(const char* journalStream, int fd);

// Writes `message` as one log line, stamped with the current local time
// unless standard error is the journal (looked at once, at the first line).
void logLine(std::string_view message);

// Starts the thread that writes queued lines; at most `maxQueuedBytes` wait.
// Call once, with the signals the service handles itself already blocked.
Error startLogWriter(size_t maxQueuedBytes);

// Waits until every line logged so far is written, for at most `timeout`;
// for the last lines before the process ends.
void flushLog(std::chrono::milliseconds timeout);
