// With this, a test binary of the runner starts every child through the C
// library (runner/portable_spawn.h), as where the kernel refuses our own clone.

#include <gtest/gtest.h>

#include "runner/spawn.h"

namespace {

class ThroughTheCLibrary : public ::testing::Environment {
 public:
  void SetUp() override { refuseOwnClone(); }
};

[[maybe_unused]] const ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ThroughTheCLibrary);

}  // namespace
