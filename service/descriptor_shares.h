#pragma once
// How the descriptor limit is shared out at start-up: the runs at their
// bound first (each holds a few while it spawns and runs), then the
// connections take what is left, so a run never fails for want of a
// descriptor while the connection cap holds. Under a limit too low for both,
// the runs get at most half of what is free.

#include <cstddef>
#include <cstdint>

struct DescriptorNeeds {
  size_t limit;          // the soft limit in force
  size_t held;           // open for good once the service serves (loops, listener, kept ones)
  size_t inHand;         // taken for a moment beside the bounds (an accept before its refusal)
  size_t perRun;         // a run's at its peak
  uint32_t runs;         // the runs bound as set
  uint32_t connections;  // the connection cap as set
};

struct DescriptorShares {
  uint32_t runs;
  uint32_t connections;
};

DescriptorShares shareDescriptors(const DescriptorNeeds& needs);

// Descriptors the process has open now.
size_t openDescriptorCount();
