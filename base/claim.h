#pragma once
// One holder's part of a budget, given back by its destructor on every path.
// `Budget` takes amounts (`bool claim(size_t)`, false taking nothing when they
// do not fit) and gives them back (`void release(size_t)`); one that has
// `beforeGrowth(from, to)` hears of each growth first.

#include <cstddef>

template <class Budget>
class Claim {
 public:
  explicit Claim(Budget& budget) : budget_(budget) {}
  ~Claim() { set(0); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  // Holds `n` from now on; false, holding what it held, when more do not fit.
  bool set(size_t n) {
    if (n > held_) {
      if constexpr (requires { budget_.beforeGrowth(held_, n); }) budget_.beforeGrowth(held_, n);
      if (!budget_.claim(n - held_)) return false;
    }
    if (n < held_) budget_.release(held_ - n);
    held_ = n;
    return true;
  }
  size_t held() const { return held_; }

 private:
  Budget& budget_;
  size_t held_ = 0;
};
