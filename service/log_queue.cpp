/*
 * Passes log lines from any thread to one writer through a single lock and condition variable. The
 * writer must follow each take() with written(), because flush() counts a taken batch as pending
 * until then.
 */
#include "service/log_queue.h"

#include <utility>

void LogQueue::push(std::string_view line) {
  {
    std::lock_guard guard(lock_);
    if (queued_.size() + line.size() > maxBytes_) {
      ++dropped_;
    } else {
      queued_.append(line);
    }
  }
  changed_.notify_all();
}

LogQueue::Batch LogQueue::take() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return !queued_.empty() || dropped_ > 0; });
  // Set under the same lock that empties the queue, so flush() never sees a moment when the batch
  // seems neither queued nor being written.
  writing_ = true;
  Batch batch{std::exchange(queued_, {}), std::exchange(dropped_, 0)};
  return batch;
}

void LogQueue::written() {
  {
    std::lock_guard guard(lock_);
    writing_ = false;
  }
  changed_.notify_all();
}

bool LogQueue::flush(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout,
                           [this] { return queued_.empty() && dropped_ == 0 && !writing_; });
}
