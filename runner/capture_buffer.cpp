#include "runner/capture_buffer.h"

#include <algorithm>
#include <utility>

namespace {

// Small outputs (a few account lines) stay small; large ones are read in
// pieces as large as the output pipe holds, so each read empties it.
constexpr size_t kFirstRead = 16 * 1024;
constexpr size_t kLargestRead = 1024 * 1024;

}  // namespace

std::span<char> CaptureBuffer::room() {
  const size_t wanted = std::min(std::clamp(used_, kFirstRead, kLargestRead), cap_ - used_);
  if (bytes_.size() - used_ < wanted) {
    if (bytes_.capacity() < used_ + wanted) grow(used_ + wanted);
    // Within the capacity: fills in only the new room, never moves.
    bytes_.resize(used_ + wanted);
  }
  return {bytes_.data() + used_, bytes_.size() - used_};
}

void CaptureBuffer::grow(size_t wanted) {
  // Doubling, except that a step which would leave the next doubling past
  // the cap goes to the cap at once: a growth holds the old bytes and their
  // copy, so no step may start from more than half the cap. Room not yet
  // read into is never touched, so the large last step costs no memory.
  const size_t doubled = bytes_.capacity() * 2;
  const size_t capacity = std::min(std::max(doubled * 2 > cap_ ? cap_ : doubled, wanted), cap_);
  // A string asked to grow in place may double its capacity past what was
  // asked; a fresh one takes exactly the request.
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(bytes_.data(), used_);
  bytes_ = std::move(bigger);
}

std::string CaptureBuffer::take() {
  bytes_.resize(used_);
  used_ = 0;
  return std::move(bytes_);
}
