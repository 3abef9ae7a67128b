#pragma once
// A count that any thread takes from and gives back to, never past its limit:
// the shared part of a bound (request bytes, reply bytes, enlarged pipes).

#include <atomic>
#include <cstddef>

class SharedBudget {
 public:
  explicit SharedBudget(size_t limit) : limit_(limit) {}
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  // Takes `n` more; false, taking nothing, when they do not fit.
  bool claim(size_t n);
  void release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // A new limit for the claims from now on; what is held stays held, even
  // past it.
  void setLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
};
