#pragma once
// A count that any thread takes from and gives back to, never past its limit:
// the shared part of a bound (request bytes, reply bytes, enlarged pipes).

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

class SharedBudget {
 public:
  // The limit may follow what the host allows as it is now (a memory cgroup's
  // limit, lowered while the service runs): `current` gives it, asked again
  // each time a claim grows past another `step` bytes, so a small claim never
  // asks and a large one asks before each large part.
  explicit SharedBudget(size_t limit, std::function<size_t()> current = {}, size_t step = 0)
      : limit_(limit), current_(std::move(current)), step_(step) {}
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  // Takes `n` more; false, taking nothing, when they do not fit.
  bool claim(size_t n);
  void release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // A new limit for the claims from now on; what is held stays held, even
  // past it.
  void setLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Before one claim grows from `from` to `to` bytes (Claim calls it).
  void beforeGrowth(size_t from, size_t to) {
    if (current_ && step_ > 0 && to / step_ != from / step_) setLimit(current_());
  }

 private:
  std::atomic<size_t> limit_;
  const std::function<size_t()> current_;
  const size_t step_;
  std::atomic<size_t> used_{0};
};
