#pragma once
// Low descriptor numbers, reserved before the service has any connection,
// through which a child takes its input and output when the service's table
// is large. Such a child is cloned sharing the table and copies only the
// numbers below these into a table of its own, so a spawn with 16,000
// connections open costs what it costs with none. A child given the usual
// copy of the table takes a reference to every open descriptor, and drops
// each again at its exec.

#include <optional>

// Reserves the numbers, while they are still low: at start-up. Otherwise the
// first use reserves them.
void reserveHandOverSlots();

// One spawn's hold on a pair of slots, with copies of its input and output in
// them; give it back once the child has its own table.
class HandOver {
 public:
  // Only then is the table large enough to be worth it: the lowest free
  // number, which a just-made descriptor got, is this high.
  static constexpr int kWorthFrom = 1024;

  // A free pair, or nothing when every pair is in use or the copies cannot be
  // made: then the child is spawned the usual way.
  static std::optional<HandOver> take(int input, int output);

  HandOver(HandOver&& other) noexcept : pair_(other.pair_) { other.pair_ = -1; }
  HandOver& operator=(HandOver&&) = delete;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  // Puts the placeholders back in the slots, which closes our copies there.
  ~HandOver();

  int input() const;
  int output() const;
  // The child keeps the descriptors numbered below this, and no other.
  static int keepBelow();

 private:
  explicit HandOver(int pair) : pair_(pair) {}

  int pair_;
};
