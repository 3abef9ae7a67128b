#include "handler/create_user.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ValueMap params(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return ValueMap(entries);
}

TEST(CreateUserTest, SucceedsWhenAllThreeParametersHoldTheirKinds) {
  const ValueMap cases[] = {
      params({{"username", "alice"}, {"password", "secret"}, {"is_admin", true}}),
      params({{"username", ""}, {"password", ""}, {"is_admin", false}}),
      params({{"username", "bob"},
              {"password", "pw"},
              {"is_admin", false},
              {"extra", ValueList{1.0, nullptr}},
              {"more", ValueMap{{"x", "y"}}}}),
  };
  for (const ValueMap& map : cases) {
    Response got = createUser(map);
    EXPECT_TRUE(got.Success) << got.Error;
    EXPECT_EQ(got.Data, std::nullopt);
    EXPECT_EQ(got.Error, "");
  }
}

TEST(CreateUserTest, NamesTheFirstMissingOrMistypedParameter) {
  struct Case {
    std::optional<ValueMap> params;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "parameter \"username\" must be a string"},
      {ValueMap{}, "parameter \"username\" must be a string"},
      {params({{"username", nullptr}, {"password", "p"}, {"is_admin", true}}),
       "parameter \"username\" must be a string"},
      {params({{"username", 5.0}, {"password", 5.0}, {"is_admin", "yes"}}),
       "parameter \"username\" must be a string"},
      {params({{"Username", "a"}, {"password", "p"}, {"is_admin", true}}),
       "parameter \"username\" must be a string"},
      {params({{"username", "a"}, {"is_admin", true}}), "parameter \"password\" must be a string"},
      {params({{"username", "a"}, {"password", ValueList{}}, {"is_admin", true}}),
       "parameter \"password\" must be a string"},
      {params({{"username", "a"}, {"password", "p"}}), "parameter \"is_admin\" must be a boolean"},
      {params({{"username", "a"}, {"password", "p"}, {"is_admin", "true"}}),
       "parameter \"is_admin\" must be a boolean"},
      {params({{"username", "a"}, {"password", "p"}, {"is_admin", 1.0}}),
       "parameter \"is_admin\" must be a boolean"},
  };
  for (const Case& c : cases) {
    Response got = createUser(c.params);
    EXPECT_FALSE(got.Success);
    EXPECT_EQ(got.Data, std::nullopt);
    EXPECT_EQ(got.Error, c.error);
  }
}

}  // namespace
