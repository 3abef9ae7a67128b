#pragma once
// The null device every child reads as its input, opened once and kept: at
// start-up, while descriptor numbers are low, or at the first hand-over
// (runner/own_clone/hand_over.h), which fills its slots with it.

#include <unistd.h>

#include <atomic>
#include <mutex>

class KeptNullDevice {
 public:
  KeptNullDevice() = default;
  KeptNullDevice(const KeptNullDevice&) = delete;
  KeptNullDevice& operator=(const KeptNullDevice&) = delete;
  ~KeptNullDevice() {
    if (const int fd = get(); fd >= 0) close(fd);
  }

  // Read-write and close-on-exec; -1 while none is kept.
  int get() const { return fd_.load(std::memory_order_acquire); }
  // Opens it the first time it is called; what get() then returns.
  int keep();

 private:
  // Atomic, since a run may ask for it while another thread keeps it.
  std::atomic<int> fd_{-1};
  std::once_flag openOnce_;
};
