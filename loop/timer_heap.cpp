#include "loop/timer_heap.h"

#include "loop/timer.h"

void TimerHeap::insert(Timer* timer, TimePoint deadline) {
  entries_.push_back({deadline, nextOrder_++, timer});
  timer->slot_ = entries_.size() - 1;
  siftUp(entries_.size() - 1);
}

void TimerHeap::remove(Timer* timer) {
  size_t slot = timer->slot_;
  timer->slot_ = Timer::kNotArmed;
  Entry last = entries_.back();
  entries_.pop_back();
  giveBackRoom();
  if (slot == entries_.size()) return;  // it was the last one
  place(slot, last);
  if (slot > 0 && before(entries_[slot], entries_[(slot - 1) / 2])) {
    siftUp(slot);
  } else {
    siftDown(slot);
  }
}

void TimerHeap::place(size_t slot, const Entry& entry) {
  entries_[slot] = entry;
  entry.timer->slot_ = slot;
}

void TimerHeap::siftUp(size_t slot) {
  Entry moving = entries_[slot];
  while (slot > 0) {
    size_t parent = (slot - 1) / 2;
    if (!before(moving, entries_[parent])) break;
    place(slot, entries_[parent]);
    slot = parent;
  }
  place(slot, moving);
}

void TimerHeap::siftDown(size_t slot) {
  Entry moving = entries_[slot];
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= entries_.size()) break;
    if (child + 1 < entries_.size() && before(entries_[child + 1], entries_[child])) ++child;
    if (!before(entries_[child], moving)) break;
    place(slot, entries_[child]);
    slot = child;
  }
  place(slot, moving);
}

void TimerHeap::giveBackRoom() {
  // After a burst of connections the room goes back; a quarter, not a half, so
  // that a count moving about one size does not reallocate each time. Never
  // throws: a failed shrink keeps the room.
  if (entries_.capacity() > kRoomKept && entries_.size() < entries_.capacity() / 4) {
    entries_.shrink_to_fit();
  }
}
