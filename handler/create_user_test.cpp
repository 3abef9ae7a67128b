/*
 * Checks the reply from two sides: from kinds set by hand, and from request text that goes through
 * mapCommand() first. The second set therefore also depends on how the mapping treats repeated,
 * escaped and unknown keys.
 */
#include "handler/create_user.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/mapping.h"

namespace {

constexpr ValueKind text = ValueKind::string;
constexpr ValueKind truth = ValueKind::boolean;

CreateUserParams params(std::optional<ValueKind> username, std::optional<ValueKind> password,
                        std::optional<ValueKind> isAdmin) {
  return {username, password, isAdmin};
}

TEST(CreateUserTest, SucceedsWhenAllThreeParametersHoldTheirKinds) {
  Response got = createUser(params(text, text, truth));
  EXPECT_TRUE(got.Success) << got.Error;
  EXPECT_EQ(got.Data, std::nullopt);
  EXPECT_EQ(got.Error, "");
}

TEST(CreateUserTest, NamesTheFirstMissingOrMistypedParameter) {
  struct Case {
    std::optional<CreateUserParams> params;
    std::string error;
  };
  // No params at all and params with no entries must give the same answer. A JSON null counts as a
  // kind of its own, not as a string, and the row with three wrong kinds shows that the check ends
  // at "username".
  const Case cases[] = {
      {std::nullopt, "parameter \"username\" must be a string"},
      {CreateUserParams{}, "parameter \"username\" must be a string"},
      {params(ValueKind::null, text, truth), "parameter \"username\" must be a string"},
      {params(ValueKind::number, ValueKind::number, ValueKind::string),
       "parameter \"username\" must be a string"},
      {params(text, std::nullopt, truth), "parameter \"password\" must be a string"},
      {params(text, ValueKind::array, truth), "parameter \"password\" must be a string"},
      {params(text, text, std::nullopt), "parameter \"is_admin\" must be a boolean"},
      {params(text, text, ValueKind::string), "parameter \"is_admin\" must be a boolean"},
      {params(text, text, ValueKind::number), "parameter \"is_admin\" must be a boolean"},
  };
  for (const Case& c : cases) {
    Response got = createUser(c.params);
    EXPECT_FALSE(got.Success);
    EXPECT_EQ(got.Data, std::nullopt);
    EXPECT_EQ(got.Error, c.error);
  }
}

// From the request's bytes: only presence and kind of the three entries decide.
TEST(CreateUserTest, AnswersFromWhatTheMappingKept) {
  struct Case {
    // Pasted as it stands between the "params" key and the closing brace, so a row can end its
    // object early and add further "params" members.
    std::string params;
    std::string error;  // empty for success
  };
  const Case cases[] = {
      {R"({"username":"a","password":"p","is_admin":true,"extra":[1,null],"more":{"x":"y"}})", ""},
      {R"({"username":"","password":"","is_admin":false})", ""},
      {R"({"username":"a","password":"p","is_admin":false},"params":{"username":5})",
       "parameter \"username\" must be a string"},
      {R"({"username":"a"},"params":{"password":"p"},"params":{"is_admin":true})", ""},
      {R"({"username":"a","password":"p","is_admin":true},"params":null)",
       "parameter \"username\" must be a string"},
      {R"({"Username":"a","password":"p","is_admin":true})",
       "parameter \"username\" must be a string"},
      {R"({"\u0075sername":"a","pass\u0077ord":"p","is_admin":true})", ""},
      {R"({"username":"a","password":{"p":[1,2]},"is_admin":true})",
       "parameter \"password\" must be a string"},
      {R"({"username":"a","password":"p","is_admin":"true"})",
       "parameter \"is_admin\" must be a boolean"},
      {R"({"username":"a","password":"p","is_admin":null})",
       "parameter \"is_admin\" must be a boolean"},
  };
  for (const Case& c : cases) {
    Result<Command> cmd = mapCommand(R"({"action":"create_user","params":)" + c.params + "}");
    // A refusal by the mapping would leave no params worth checking, so it ends the test here.
    ASSERT_TRUE(cmd.ok()) << c.params << ": " << cmd.err.text;
    Response got = createUser(cmd.value.Params);
    // An empty expected error stands for success, so one column settles both checks.
    EXPECT_EQ(got.Success, c.error.empty()) << c.params;
    EXPECT_EQ(got.Error, c.error) << c.params;
  }
}

}  // namespace
