#pragma once
// Descriptors opened once, at start-up, while their numbers are still low: the
// null device, which every child then reads as its input, and slots through
// which a child takes its output when the service's table is large. Such a
// child is cloned sharing the table and copies only the numbers below the
// slots into a table of its own, so a spawn with 16,000 connections open costs
// what it costs with none. A child given the usual copy of the table takes a
// reference to every open descriptor, and drops each again at its exec.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class HandOver;

// The process's slots and kept null device, shared by every loop.
class HandOverSlots {
 public:
  // `worthFrom`: only from then is the table large enough to be worth it: the
  // lowest free number, which a just-made descriptor got, is this high.
  HandOverSlots(int slots, int worthFrom);
  HandOverSlots(const HandOverSlots&) = delete;
  HandOverSlots& operator=(const HandOverSlots&) = delete;
  // Closes what it reserved.
  ~HandOverSlots();

  // At start-up. Without it the first hand-over reserves them, and until then
  // (or if the null device cannot be opened) each run opens its own null device.
  void reserve();

  // The null device kept open for children's input, read-write and
  // close-on-exec; -1 when none is.
  int keptNullDevice() const { return null_.load(std::memory_order_acquire); }

  bool worthIt(int lowestFree) const { return lowestFree >= worthFrom_; }

  // Slots enough, or nothing when too few are free or a copy cannot be made:
  // then the child is spawned the usual way.
  std::optional<HandOver> take(int input, int output);

  // The child keeps the descriptors numbered below this, the kept null
  // device among them, and no other. Set once every slot is made.
  int keepBelow() const { return keepBelow_; }

 private:
  friend class HandOver;

  void reserveNow();

  const int worthFrom_;
  // Also what a free slot holds. Atomic, since a run may ask for it while
  // another thread's first hand-over reserves.
  std::atomic<int> null_{-1};
  std::vector<int> slots_;
  std::unique_ptr<std::atomic<bool>[]> busy_;
  int keepBelow_ = 0;
  std::once_flag reserveOnce_;
};

// One spawn's hold on slots, with copies of its input and output in them
// where these are not numbered low already; give it back once the child has
// its own table.
class HandOver {
 public:
  HandOver(HandOver&& other) noexcept;
  HandOver& operator=(HandOver&&) = delete;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  // Puts the null device back in the slots, which closes our copies there.
  ~HandOver();

  // Numbered below HandOverSlots::keepBelow().
  int input() const { return input_; }
  int output() const { return output_; }

 private:
  friend class HandOverSlots;
  explicit HandOver(HandOverSlots& slots) : slots_(&slots) {}
  // The number to hand `fd` over at: itself when low, else a slot holding a
  // copy; -1 when no slot is free or the copy fails.
  int place(int fd);

  HandOverSlots* slots_;
  int input_ = -1;
  int output_ = -1;
  int held_[2] = {-1, -1};  // slots taken, by index
};
