/*
 * Formats log lines and writes them to standard error, directly at first and through a writer
 * thread later. logLine stamps the message, then pushes it to the queue if one is published, or
 * else writes it itself under a lock. startLogWriter creates the queue and its detached thread and
 * publishes the pointer that logLine and flushLog read. The thread loops in writeForever, taking a
 * batch, writing it and marking it written.
 */
#include "service/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sys_error.h"
#include "service/log_queue.h"

namespace {

std::atomic<LogQueue*> queue{nullptr};

// The journal adds its own time to every line; a second one would only repeat it.
bool toJournal() {
  static const bool journal = isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal;
}

std::string stampedLine(std::string_view message) {
  if (toJournal()) return formatLogLine(nullptr, message);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return formatLogLine(&local, message);
}

// A decimal number running from `text` up to `end`, all of it.
template <typename Number>
bool parseWhole(std::string_view text, Number& value) {
  const char* end = text.data() + text.size();
  auto [stop, err] = std::from_chars(text.data(), end, value);
  // The whole text must be used up, so "12x" fails as well as an empty text or a number too large
  // for the type.
  return !text.empty() && err == std::errc() && stop == end;
}

// A failed write ends the attempt: there is nowhere left to report it.
void writeAll(std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the line; the rest goes out on the next pass.
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void writeForever(LogQueue& lines) {
  for (;;) {
    LogQueue::Batch batch = lines.take();
    writeAll(batch.bytes);
    if (batch.dropped > 0)
      writeAll(stampedLine(std::to_string(batch.dropped) + " log lines dropped"));
    // Comes after the dropped-lines notice, so a flush waits for that notice too.
    lines.written();
  }
}

}  // namespace

std::string formatLogLine(const std::tm* local, std::string_view message) {
  char stamp[32];
  int length = 0;
  if (local != nullptr)
    length = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                           local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour,
                           local->tm_min, local->tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(length) + message.size() + 1);
  // Without a local time the length is still 0, so nothing of the unset stamp is read.
  line.append(stamp, static_cast<size_t>(length));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  std::string_view name(journalStream);
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  dev_t device = 0;
  ino_t inode = 0;
  if (!parseWhole(name.substr(0, colon), device) || !parseWhole(name.substr(colon + 1), inode))
    return false;
  struct stat st {};
  // Device and inode together identify the open file, so a redirected descriptor doesn't match
  // even though the variable is still set.
  return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void logLine(std::string_view message) {
  std::string line = stampedLine(message);
  // Pairs with the release store in startLogWriter: a thread that sees the pointer also sees the
  // finished queue.
  if (LogQueue* lines = queue.load(std::memory_order_acquire)) {
    lines->push(line);
    return;
  }
  // Keeps lines from several threads whole, as writeAll may need more than one write for a line.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  writeAll(line);
}

Error startLogWriter(size_t maxQueuedBytes) {
  // Lives as long as the process: the writer thread is never joined.
  auto* lines = new LogQueue(maxQueuedBytes);
  try {
    std::thread(writeForever, std::ref(*lines)).detach();
  } catch (const std::system_error& e) {
    // No thread holds the queue yet and it was not published, so logLine goes on writing directly.
    delete lines;
    return sysError("pthread_create", e.code().value());
  }
  // Published after the thread has started; otherwise a failed start would leave lines in a queue
  // that nobody empties.
  queue.store(lines, std::memory_order_release);
  return {};
}

void flushLog(std::chrono::milliseconds timeout) {
  if (LogQueue* lines = queue.load(std::memory_order_acquire)) lines->flush(timeout);
}
