#include "runner/hand_over.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace {

// More than the loops that can be inside a spawn at once: a pair is held only
// from just before the clone until the child has its own table.
constexpr int kPairs = 16;

struct Slots {
  int placeholder = -1;  // the null device, read-only: what a free slot holds
  std::array<std::array<int, 2>, kPairs> pairs{};
  std::array<std::atomic<bool>, kPairs> busy{};
  int keepBelow = 0;
  bool reserved = false;
};

Slots slots;
std::once_flag reserveOnce;

void reserve() {
  const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder < 0) return;
  int highest = placeholder;
  std::array<int, 2 * kPairs> made{};
  for (size_t i = 0; i < made.size(); ++i) {
    made[i] = fcntl(placeholder, F_DUPFD_CLOEXEC, 0);
    if (made[i] < 0) {
      // Without every slot the spawns simply go the usual way.
      for (size_t j = 0; j < i; ++j) close(made[j]);
      close(placeholder);
      return;
    }
    highest = std::max(highest, made[i]);
    slots.pairs[i / 2][i % 2] = made[i];
  }
  slots.placeholder = placeholder;
  slots.keepBelow = highest + 1;
  slots.reserved = true;
}

}  // namespace

void reserveHandOverSlots() {
  std::call_once(reserveOnce, reserve);
}

std::optional<HandOver> HandOver::take(int input, int output) {
  reserveHandOverSlots();
  if (!slots.reserved) return std::nullopt;
  for (int pair = 0; pair < kPairs; ++pair) {
    if (slots.busy[pair].exchange(true, std::memory_order_acquire)) continue;
    HandOver held(pair);
    if (dup3(input, held.input(), O_CLOEXEC) < 0 || dup3(output, held.output(), O_CLOEXEC) < 0) {
      return std::nullopt;
    }
    return held;
  }
  return std::nullopt;
}

HandOver::~HandOver() {
  if (pair_ < 0) return;
  // A slot whose placeholder cannot be put back stays out of use for good, so
  // that its number is never taken by anything else.
  if (dup3(slots.placeholder, input(), O_CLOEXEC) < 0 ||
      dup3(slots.placeholder, output(), O_CLOEXEC) < 0) {
    return;
  }
  slots.busy[pair_].store(false, std::memory_order_release);
}

int HandOver::input() const {
  return slots.pairs[pair_][0];
}

int HandOver::output() const {
  return slots.pairs[pair_][1];
}

int HandOver::keepBelow() {
  return slots.keepBelow;
}
