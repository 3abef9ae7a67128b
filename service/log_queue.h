#pragma once
// Log lines waiting for the one thread that writes them, bounded in bytes: a
// line that does not fit is dropped and counted, so a log nobody reads costs at
// most the bound and never holds the thread that logs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

class LogQueue {
 public:
  explicit LogQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

  // Queues one whole line, or counts it as dropped when it does not fit.
  void push(std::string_view line);

  struct Batch {
    std::string bytes;   // the queued lines, in order
    size_t dropped = 0;  // lines dropped since the last batch
  };
  // Waits until something is queued or dropped and takes all of it.
  Batch take();
  // Marks the batch last taken as written, waking flush().
  void written();
  // Waits until every line pushed so far is written, for at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);

 private:
  const size_t maxBytes_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string queued_;
  size_t dropped_ = 0;
  bool writing_ = false;  // a batch is taken and not yet written
};
