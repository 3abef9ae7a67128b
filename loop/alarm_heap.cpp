#include "loop/alarm_heap.h"

#include "loop/alarm.h"

void AlarmHeap::insert(Alarm* alarm, TimePoint deadline) {
  entries_.push_back({deadline, nextOrder_++, alarm});
  alarm->slot_ = entries_.size() - 1;
  siftUp(entries_.size() - 1);
}

void AlarmHeap::remove(Alarm* alarm) {
  size_t slot = alarm->slot_;
  alarm->slot_ = Alarm::kNotArmed;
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

void AlarmHeap::place(size_t slot, const Entry& entry) {
  entries_[slot] = entry;
  entry.alarm->slot_ = slot;
}

void AlarmHeap::siftUp(size_t slot) {
  Entry moving = entries_[slot];
  while (slot > 0) {
    size_t parent = (slot - 1) / 2;
    if (!before(moving, entries_[parent])) break;
    place(slot, entries_[parent]);
    slot = parent;
  }
  place(slot, moving);
}

void AlarmHeap::siftDown(size_t slot) {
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

void AlarmHeap::giveBackRoom() {
  // After a burst of connections the room goes back; a quarter, not a half, so
  // that a count moving about one size does not reallocate each time. Never
  // throws: a failed shrink keeps the room.
  if (entries_.capacity() > kRoomKept && entries_.size() < entries_.capacity() / 4) {
    entries_.shrink_to_fit();
  }
}
