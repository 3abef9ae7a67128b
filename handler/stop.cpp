/*
 * Carries each stop step to the alarms linked to it: a Notice links itself under its loop's lock,
 * and take() posts to the linked ones through that loop's mailbox.
 */
#include "handler/stop.h"

Stop::~Stop() = default;

void Stop::addLoop(EventLoop& loop, Mailbox& mailbox) {
  loops_[&loop] = std::make_unique<Loop>(mailbox);
}

void Stop::take(Step step) {
  // Set before the lists are walked: a Notice linking meanwhile either sees the flag or is already
  // listed, so none misses the step.
  taken_[step].store(true, std::memory_order_release);
  for (auto& [_, loop] : loops_) {
    std::lock_guard<std::mutex> loopGuard(loop->lock);
    for (Notice* notice = loop->notices[step].front(); notice != nullptr;
         notice = IntrusiveList<Notice, &Notice::hook_>::next(*notice)) {
      loop->mailbox.post(notice->posting_);
    }
  }
}

bool Stop::anyAccepts() const {
  return acceptsEnded_.load(std::memory_order_acquire) < loops_.size();
}

Stop::Notice::Notice(Stop& stop, EventLoop& loop, Alarm& alarm, Step step)
    : posting_(alarm), step_(step) {
  Loop* found = stop.loops_.at(&loop).get();
  std::lock_guard<std::mutex> guard(found->lock);
  // Read under the loop's lock, which take() holds after setting it.
  if (stop.taken(step)) {
    alarm.expireNow();
    return;
  }
  found->notices[step].pushBack(*this);
  loop_ = found;
}

Stop::Notice::~Notice() {
  if (loop_ == nullptr) return;
  std::lock_guard<std::mutex> guard(loop_->lock);
  // Both under the lock, so take() cannot post between or after them.
  loop_->notices[step_].remove(*this);
  loop_->mailbox.withdraw(posting_);
}
