#pragma once
// Memory that replies made of host programs' output hold, all connections
// together, from the first byte escaped until the reply has been sent. Each
// run's output is bounded on its own; without a bound in all, enough runs at
// once could take more than the host (or the service's unit) allows, and the
// kernel would end the service instead of a run failing.

#include <cstddef>
#include <functional>
#include <utility>

#include "base/shared_budget.h"

// The limit may follow what the host allows as it is now (a memory cgroup's
// limit, lowered while the service runs): `current` gives it, asked again
// each time a claim grows past another `step` bytes, so a small reply never
// asks and a large one asks before each large part.
class OutputBudget : public SharedBudget {
 public:
  explicit OutputBudget(size_t limit, std::function<size_t()> current = {}, size_t step = 0)
      : SharedBudget(limit), current_(std::move(current)), step_(step) {}

  // Whether growing a claim from `from` to `to` bytes should ask first.
  bool asksBetween(size_t from, size_t to) const {
    return current_ && step_ > 0 && to / step_ != from / step_;
  }
  void followCurrent() { setLimit(current_()); }

 private:
  const std::function<size_t()> current_;
  const size_t step_;
};

// One reply's part of the budget, given back when it goes.
class OutputClaim {
 public:
  explicit OutputClaim(OutputBudget& budget) : budget_(budget) {}
  ~OutputClaim() { budget_.release(held_); }
  OutputClaim(const OutputClaim&) = delete;
  OutputClaim& operator=(const OutputClaim&) = delete;

  // Holds `bytes` in all from now on; false, holding what it held, when more
  // do not fit.
  bool set(size_t bytes);
  size_t held() const { return held_; }

 private:
  OutputBudget& budget_;
  size_t held_ = 0;
};
