#include "runner/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> childOf(std::vector<std::string> env) {
  std::vector<char*> raw;
  for (std::string& entry : env) raw.push_back(entry.data());
  raw.push_back(nullptr);
  const ChildEnvironment child(raw.data());
  // A copy: what the child gets does not move with the strings it was made from.
  for (std::string& entry : env) entry.assign(entry.size(), '?');
  std::vector<std::string> out;
  for (char* const* entry = child.envp(); *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

TEST(ChildEnvironment, PassesEntriesOnAndKeepsTheLastValueOfARepeatedName) {
  using Env = std::vector<std::string>;
  EXPECT_EQ(childOf({}), Env{});
  EXPECT_EQ(childOf({"PATH=/bin", "HOME=/root", "EMPTY="}),
            (Env{"PATH=/bin", "HOME=/root", "EMPTY="}));
  // "A=3" stays at its own place, after "B=2", not where "A=1" stood.
  EXPECT_EQ(childOf({"A=1", "B=2", "A=3", "C=4"}), (Env{"B=2", "A=3", "C=4"}));
  // The name ends at the first '=': "A=x=y" and "A=z" share it, "AB=1" does not.
  EXPECT_EQ(childOf({"A=x=y", "AB=1", "A=z"}), (Env{"AB=1", "A=z"}));
}

}  // namespace
