#include "handler/descriptor_closer.h"

#include <unistd.h>

#include <new>
#include <system_error>

#include "base/sys_error.h"

DescriptorCloser::DescriptorCloser(size_t perUser, size_t atMost) : perUser_(perUser) {
  queue_.reserve(atMost);
}

DescriptorCloser::~DescriptorCloser() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  queued_.notify_one();
  if (closer_.joinable()) closer_.join();
  for (const Entry& entry : queue_) ::close(entry.fd);
}

Error DescriptorCloser::start() {
  try {
    closer_ = std::thread(&DescriptorCloser::closeAll, this);
  } catch (const std::system_error& e) {
    return sysError("pthread_create", e.code().value());
  }
  return {};
}

void DescriptorCloser::close(uid_t uid, std::span<const int> fds) {
  if (fds.empty()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : fds) queue_.push_back({fd, uid});
    try {
      perUserWaiting_[uid] += fds.size();
    } catch (const std::bad_alloc&) {
      // Closed all the same, uncounted; the user's next ones are counted again.
    }
    waiting_.fetch_add(fds.size(), std::memory_order_relaxed);
  }
  queued_.notify_one();
}

bool DescriptorCloser::hasRoom(uid_t uid, size_t more) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = perUserWaiting_.find(uid);
  return (it == perUserWaiting_.end() ? 0 : it->second) + more <= perUser_;
}

void DescriptorCloser::closeAll() {
  std::vector<Entry> batch;
  batch.reserve(queue_.capacity());
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    queued_.wait(guard, [&] { return ending_ || !queue_.empty(); });
    if (ending_) return;
    batch.swap(queue_);
    guard.unlock();
    for (const Entry& entry : batch) {
      ::close(entry.fd);  // may block: nothing else waits on this thread
      guard.lock();
      auto it = perUserWaiting_.find(entry.uid);
      if (it != perUserWaiting_.end() && --it->second == 0) perUserWaiting_.erase(it);
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      guard.unlock();
    }
    batch.clear();
    guard.lock();
  }
}
