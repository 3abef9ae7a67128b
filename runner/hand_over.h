#pragma once
// Descriptors opened once, at start-up, while their numbers are still low: the
// null device, which every child then reads as its input, and slots through
// which a child takes its output when the service's table is large. Such a
// child is cloned sharing the table and copies only the numbers below the
// slots into a table of its own, so a spawn with 16,000 connections open costs
// what it costs with none. A child given the usual copy of the table takes a
// reference to every open descriptor, and drops each again at its exec.

#include <optional>

// At start-up. Without it the first hand-over reserves them, and until then
// (or if the null device cannot be opened) each run opens its own null device.
void reserveChildDescriptors();

// The null device kept open for children's input, read-write and
// close-on-exec; -1 when none is.
int keptNullDevice();

// One spawn's hold on slots, with copies of its input and output in them
// where these are not numbered low already; give it back once the child has
// its own table.
class HandOver {
 public:
  // Only then is the table large enough to be worth it: the lowest free
  // number, which a just-made descriptor got, is this high.
  static constexpr int kWorthFrom = 1024;

  // Slots enough, or nothing when too few are free or a copy cannot be made:
  // then the child is spawned the usual way.
  static std::optional<HandOver> take(int input, int output);

  HandOver(HandOver&& other) noexcept;
  HandOver& operator=(HandOver&&) = delete;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  // Puts the null device back in the slots, which closes our copies there.
  ~HandOver();

  // Numbered below keepBelow().
  int input() const { return input_; }
  int output() const { return output_; }
  // The child keeps the descriptors numbered below this, the kept null
  // device among them, and no other.
  static int keepBelow();

 private:
  HandOver() = default;
  // The number to hand `fd` over at: itself when low, else a slot holding a
  // copy; -1 when no slot is free or the copy fails.
  int place(int fd);

  int input_ = -1;
  int output_ = -1;
  int held_[2] = {-1, -1};  // slots taken, by index
};
