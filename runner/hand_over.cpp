#include "runner/hand_over.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace {

// More than the loops that can be inside a spawn at once: a slot is held only
// from just before the clone until the child has its own table.
constexpr int kSlots = 16;

struct Reserved {
  // Also what a free slot holds. Atomic, since a run may ask for it while
  // another thread's first hand-over reserves.
  std::atomic<int> null{-1};
  std::array<int, kSlots> slots{};
  std::array<std::atomic<bool>, kSlots> busy{};
  int keepBelow = 0;  // set once every slot is made
};

Reserved reserved;
std::once_flag reserveOnce;

void reserve() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  reserved.null.store(null, std::memory_order_release);
  int highest = null;
  for (int i = 0; i < kSlots; ++i) {
    reserved.slots[i] = fcntl(null, F_DUPFD_CLOEXEC, 0);
    if (reserved.slots[i] < 0) {
      // Without every slot the spawns simply go the usual way.
      for (int j = 0; j < i; ++j) close(reserved.slots[j]);
      return;
    }
    highest = std::max(highest, reserved.slots[i]);
  }
  reserved.keepBelow = highest + 1;
}

}  // namespace

void reserveChildDescriptors() {
  std::call_once(reserveOnce, reserve);
}

int keptNullDevice() {
  return reserved.null.load(std::memory_order_acquire);
}

std::optional<HandOver> HandOver::take(int input, int output) {
  reserveChildDescriptors();
  if (reserved.keepBelow == 0) return std::nullopt;
  HandOver handOver;
  handOver.input_ = handOver.place(input);
  handOver.output_ = handOver.place(output);
  if (handOver.input_ < 0 || handOver.output_ < 0) return std::nullopt;
  return handOver;
}

HandOver::HandOver(HandOver&& other) noexcept
    : input_(other.input_), output_(other.output_), held_{other.held_[0], other.held_[1]} {
  other.held_[0] = other.held_[1] = -1;
}

int HandOver::place(int fd) {
  if (fd < reserved.keepBelow) return fd;
  int& held = held_[held_[0] < 0 ? 0 : 1];
  for (int slot = 0; slot < kSlots; ++slot) {
    if (reserved.busy[slot].exchange(true, std::memory_order_acquire)) continue;
    held = slot;
    return dup3(fd, reserved.slots[slot], O_CLOEXEC);
  }
  return -1;
}

HandOver::~HandOver() {
  for (int slot : held_) {
    // A slot whose null device cannot be put back stays out of use for good,
    // so that its number is never taken by anything else.
    if (slot < 0 || dup3(keptNullDevice(), reserved.slots[slot], O_CLOEXEC) < 0) continue;
    reserved.busy[slot].store(false, std::memory_order_release);
  }
}

int HandOver::keepBelow() {
  return reserved.keepBelow;
}
