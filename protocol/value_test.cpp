/*
 * Checks key lookup in a map value and the teardown of a value nested a million levels deep.
 */
#include "protocol/value.h"

#include <gtest/gtest.h>

namespace {

TEST(ValueTest, FindsKeys) {
  ValueMap map{{"username", "alice"}, {"is_admin", true}};
  ASSERT_NE(findKey(map, "username"), nullptr);
  EXPECT_EQ(findKey(map, "username")->asString(), "alice");
  EXPECT_TRUE(findKey(map, "is_admin")->asBool());
  EXPECT_EQ(findKey(map, "password"), nullptr);
}

// Far deeper than any request can be: a recursive destructor would exhaust the stack.
TEST(ValueTest, DestroysDeepValuesWithoutRecursion) {
  Value root = ValueList{};
  Value* inner = &root;
  // Even steps put a map at the back of the current list, odd steps put a list under "k" in that
  // map; a container is left alone once `inner` has moved below it, so the pointer stays valid.
  for (int depth = 0; depth < 1'000'000; ++depth) {
    if (depth % 2 == 0) {
      inner->asList().push_back(ValueMap{});
      inner = &inner->asList().back();
    } else {
      inner = &inner->asMap().emplace("k", ValueList{1.0, "x"}).first->second;
    }
  }
  root = nullptr;
  EXPECT_TRUE(root.isNull());
}

}  // namespace
