/*
 * Checks that a repeated name keeps only its last value and that the cached list follows the
 * process's environment. The first test feeds made-up lists to childEnvironment; the second
 * changes environ between calls on one ChildEnvironment.
 */
#include "runner/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes `env` by value because the result points into these strings; they are copied out before it
// ends.
std::vector<std::string> childOf(std::vector<std::string> env) {
  std::vector<char*> raw;
  for (std::string& entry : env) raw.push_back(entry.data());
  raw.push_back(nullptr);
  std::vector<char*> child = childEnvironment(raw.data());
  EXPECT_EQ(child.back(), nullptr);
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < child.size(); ++i) out.emplace_back(child[i]);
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

TEST(ChildEnvironment, FollowsChangesOfTheProcesssEnvironment) {
  auto entries = [](const std::vector<char*>& env) {
    std::vector<std::string> out;
    for (char* entry : env) {
      if (entry != nullptr) out.emplace_back(entry);
    }
    return out;
  };
  ChildEnvironment built;
  ASSERT_EQ(unsetenv("USERMGMT_ENV_TEST"), 0);
  const std::vector<std::string> before = entries(built.now());
  EXPECT_EQ(entries(built.now()), before);
  ASSERT_EQ(setenv("USERMGMT_ENV_TEST", "1", 1), 0);
  std::vector<std::string> changed = before;
  // The comparison is ordered, so it counts on setenv putting a new name last in environ.
  changed.emplace_back("USERMGMT_ENV_TEST=1");
  EXPECT_EQ(entries(built.now()), changed);
  ASSERT_EQ(unsetenv("USERMGMT_ENV_TEST"), 0);
  EXPECT_EQ(entries(built.now()), before);
}
