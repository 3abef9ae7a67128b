#pragma once
// Closes, on a thread of its own, the descriptors a client sends with its
// request and the connections that may still hold some unread: the last close
// of a socket that lingers, or of a file on a stalled file system, can block,
// and then it holds this thread alone, never a loop. Each user's descriptors
// waiting here are counted; past its share that user's requests are refused.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

class DescriptorCloser {
 public:
  // `perUser` descriptors of one user may wait at once; `atMost` is the
  // descriptor limit, which no count of open descriptors can pass.
  DescriptorCloser(size_t perUser, size_t atMost);
  ~DescriptorCloser();
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

  // Starts the closing thread; before any loop runs.
  Error start();

  // Takes `fds`, which `uid` sent, to be closed; never blocks, never fails.
  void close(uid_t uid, std::span<const int> fds);
  // Whether `uid` may send `more` descriptors within its share.
  bool hasRoom(uid_t uid, size_t more);
  // Descriptors waiting, of any user: a loop asks about shares only then.
  size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    int fd;
    uid_t uid;
  };
  void closeAll();

  const size_t perUser_;
  std::mutex lock_;
  std::condition_variable queued_;
  // Reserved at the descriptor limit: every entry is an open descriptor, so
  // adding one never allocates.
  std::vector<Entry> queue_;
  std::unordered_map<uid_t, size_t> perUserWaiting_;
  std::atomic<size_t> waiting_{0};
  bool ending_ = false;
  std::thread closer_;
};
