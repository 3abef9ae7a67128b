#pragma once
// A run's output as it arrives, read straight into the string that becomes
// the reply's data: reads land in its spare room, which grows geometrically
// and never past the cap, so the peak is about the cap, not twice the output.

#include <cstddef>
#include <span>
#include <string>

class CaptureBuffer {
 public:
  explicit CaptureBuffer(size_t cap) : cap_(cap) {}

  // Room for the next read, larger as the output grows; empty at the cap.
  std::span<char> room();
  // `n` bytes of the last room() were read into.
  void commit(size_t n) { used_ += n; }
  size_t size() const { return used_; }
  bool full() const { return used_ == cap_; }
  // The captured bytes, moved out; the buffer is empty afterwards.
  std::string take();

 private:
  void grow(size_t wanted);

  // bytes_.size() is how far it has been filled in; [used_, size()) is room.
  std::string bytes_;
  size_t used_ = 0;
  size_t cap_;
};
