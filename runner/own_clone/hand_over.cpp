/*
 * Parks the null device on a fixed set of descriptor numbers and lends these to spawns for copies
 * of their input and output. take() reserves them on first use, then claims slots through busy
 * flags. Destroying the HandOver gives them back.
 */
#include "runner/own_clone/hand_over.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

HandOverSlots::HandOverSlots(int slots, int worthFrom, KeptNullDevice& null)
    : worthFrom_(worthFrom),
      null_(null),
      slots_(static_cast<size_t>(slots), -1),
      busy_(std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(slots))) {}

HandOverSlots::~HandOverSlots() {
  // Zero also after a failed reservation, which closed its slots itself.
  if (keepBelow_ > 0) {
    for (int slot : slots_) close(slot);
  }
}

void HandOverSlots::reserve() {
  std::call_once(reserveOnce_, [this] { reserveNow(); });
}

void HandOverSlots::reserveNow() {
  const int null = null_.keep();
  if (null < 0) return;
  int highest = null;
  for (size_t i = 0; i < slots_.size(); ++i) {
    slots_[i] = fcntl(null, F_DUPFD_CLOEXEC, 0);
    if (slots_[i] < 0) {
      // Without every slot the spawns simply go the usual way.
      for (size_t j = 0; j < i; ++j) close(slots_[j]);
      return;
    }
    highest = std::max(highest, slots_[i]);
  }
  // With the null device at 3 and slots at 4 to 7, this is 8.
  keepBelow_ = highest + 1;
}

std::optional<HandOver> HandOverSlots::take(int input, int output) {
  reserve();
  if (keepBelow_ == 0) return std::nullopt;
  HandOver handOver(*this);
  handOver.input_ = handOver.place(input);
  handOver.output_ = handOver.place(output);
  // Returning here destroys handOver, which gives back a slot it already claimed.
  if (handOver.input_ < 0 || handOver.output_ < 0) return std::nullopt;
  return handOver;
}

HandOver::HandOver(HandOver&& other) noexcept
    : slots_(other.slots_),
      input_(other.input_),
      output_(other.output_),
      held_{other.held_[0], other.held_[1]} {
  // Otherwise the moved-from object's destructor would free slots still in use.
  other.held_[0] = other.held_[1] = -1;
}

int HandOver::place(int fd) {
  if (fd < slots_->keepBelow_) return fd;
  int& held = held_[held_[0] < 0 ? 0 : 1];
  for (size_t slot = 0; slot < slots_->slots_.size(); ++slot) {
    if (slots_->busy_[slot].exchange(true, std::memory_order_acquire)) continue;
    // Recorded before the copy, so that a failed dup3 still gets its slot given back.
    held = static_cast<int>(slot);
    return dup3(fd, slots_->slots_[slot], O_CLOEXEC);
  }
  return -1;
}

HandOver::~HandOver() {
  for (int slot : held_) {
    // A slot whose null device cannot be put back stays out of use for good,
    // so that its number is never taken by anything else.
    if (slot < 0 ||
        dup3(slots_->null_.get(), slots_->slots_[static_cast<size_t>(slot)], O_CLOEXEC) < 0) {
      continue;
    }
    // Pairs with the acquire in place(): the next holder sees the slot restored.
    slots_->busy_[static_cast<size_t>(slot)].store(false, std::memory_order_release);
  }
}
