#pragma once
// Slots, opened once at start-up while numbers are low, through which a child
// takes its input and output when the service's table is large: it is cloned
// sharing the table and copies only the numbers below the slots into its own,
// so a spawn with 16,000 connections open costs what it costs with none.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runner/null_device.h"

class HandOver;

// The process's slots, shared by every loop. A free slot holds `null`.
class HandOverSlots {
 public:
  // `worthFrom`: only from then is the table large enough to be worth it: the
  // lowest free number, which a just-made descriptor got, is this high.
  HandOverSlots(int slots, int worthFrom, KeptNullDevice& null);
  HandOverSlots(const HandOverSlots&) = delete;
  HandOverSlots& operator=(const HandOverSlots&) = delete;
  // Closes what it reserved.
  ~HandOverSlots();

  // At start-up, keeping the null device too. Without it the first hand-over
  // reserves them.
  void reserve();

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
  KeptNullDevice& null_;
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
