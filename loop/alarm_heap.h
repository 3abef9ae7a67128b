#pragma once
// The armed alarms of one loop, earliest deadline first: a binary heap in which
// each alarm keeps its own slot, so arming and cancelling cost O(log n) however
// many are pending (a connection's 60 s arrival alarm is one each). Equal
// deadlines leave in the order they were armed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class Alarm;

class AlarmHeap {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void insert(Alarm* alarm, TimePoint deadline);
  void remove(Alarm* alarm);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Only when not empty.
  Alarm* earliest() const { return entries_.front().alarm; }
  TimePoint earliestDeadline() const { return entries_.front().deadline; }

 private:
  struct Entry {
    TimePoint deadline;
    uint64_t order;  // arming order, for equal deadlines
    Alarm* alarm;
  };

  static bool before(const Entry& a, const Entry& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
  }
  void place(size_t slot, const Entry& entry);
  void siftUp(size_t slot);
  void siftDown(size_t slot);
  void giveBackRoom();

  static constexpr size_t kRoomKept = 64;  // entries a quiet loop keeps room for

  std::vector<Entry> entries_;
  uint64_t nextOrder_ = 0;
};
