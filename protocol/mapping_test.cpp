#include "protocol/mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

struct ActionCase {
  std::string request;
  std::string action;
};

TEST(MappingTest, MatchesKeysByCaseFolding) {
  const ActionCase cases[] = {
      {"{\"action\":\"a\"}", "a"},
      {"{\"ACTION\":\"a\"}", "a"},
      {"{\"AcTiOn\":\"a\"}", "a"},
      {"{\"\\u0061ction\":\"a\"}", "a"},
      {"{\"act\\u0130on\":\"a\"}", ""},  // dotted capital I is not an i
      {"{\"act\\u0131on\":\"a\"}", ""},  // nor is the dotless i
      {"{\"act\xC4\xB1on\":\"a\"}", ""},
      {"{\"action \":\"a\"}", ""},
      {"{\"actio\":\"a\"}", ""},
      {"{\"action\":\"first\",\"Action\":\"second\"}", "second"},
      {"{\"action\":\"kept\",\"action\":null}", "kept"},
      {"{\"action\":\"\\u00e9\\n\\/\"}", "\xC3\xA9\n/"},
  };
  for (const auto& c : cases) {
    Result<Command> got = mapCommand(c.request);
    ASSERT_TRUE(got.ok()) << c.request << ": " << got.err.text;
    EXPECT_EQ(got.value.Action, c.action) << c.request;
  }
}

TEST(MappingTest, LongSCountsAsS) {
  for (const char* request : {"{\"param\xC5\xBF\":{\"k\":1}}", "{\"PARAM\\u017f\":{\"k\":1}}",
                              "{\"PaRaMs\":{\"k\":1}}"}) {
    Result<Command> got = mapCommand(request);
    ASSERT_TRUE(got.ok()) << request;
    ASSERT_TRUE(got.value.Params) << request;
    EXPECT_EQ(findKey(*got.value.Params, "k")->asNumber(), 1) << request;
  }
}

TEST(MappingTest, ParamsMergeAndNullDropsTheMap) {
  Command merged =
      mapCommand("{\"params\":{\"a\":1,\"b\":2},\"PARAMS\":{\"b\":\"x\",\"c\":true}}").value;
  ValueMap expected{{"a", 1.0}, {"b", "x"}, {"c", true}};
  EXPECT_EQ(merged.Params, expected);

  Command restarted =
      mapCommand("{\"params\":{\"a\":1},\"params\":null,\"params\":{\"c\":null}}").value;
  EXPECT_EQ(restarted.Params, (ValueMap{{"c", nullptr}}));

  EXPECT_FALSE(mapCommand("{\"params\":{\"a\":1},\"params\":null}").value.Params);
  EXPECT_FALSE(mapCommand("{\"action\":\"x\"}").value.Params);
  EXPECT_EQ(mapCommand("{\"params\":{}}").value.Params, ValueMap{});
}

TEST(MappingTest, ParamsKeepEveryKind) {
  Command cmd = mapCommand(
                    "{\"params\":{\"s\":\"t\",\"n\":-2.5e1,\"b\":false,\"z\":null,"
                    "\"o\":{\"k\":1,\"k\":2},\"l\":[1,\"2\",[],{}]}}")
                    .value;
  ValueMap expected{
      {"s", "t"},
      {"n", -25.0},
      {"b", false},
      {"z", nullptr},
      {"o", ValueMap{{"k", 2.0}}},
      {"l", ValueList{1.0, "2", ValueList{}, ValueMap{}}},
  };
  EXPECT_EQ(cmd.Params, expected);
}

struct NumberCase {
  std::string literal;
  double value;
};

TEST(MappingTest, NumbersBecomeTheNearestDouble) {
  const NumberCase cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"0.1", 0.1},
      {"1E+2", 100.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000001e-99999999999999999999", 0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
  };
  for (const auto& c : cases) {
    Result<Command> got = mapCommand("{\"params\":{\"n\":" + c.literal + "}}");
    ASSERT_TRUE(got.ok()) << c.literal << ": " << got.err.text;
    double n = findKey(*got.value.Params, "n")->asNumber();
    EXPECT_EQ(n, c.value) << c.literal;
    EXPECT_EQ(std::signbit(n), std::signbit(c.value)) << c.literal;
  }
}

TEST(MappingTest, NumberBeyondRangeIsAMismatchAndItsEntryStaysNull) {
  Result<Command> got = mapCommand("{\"params\":{\"big\":-1.5E309,\"l\":[1e999],\"ok\":1}}");
  EXPECT_EQ(got.err.text,
            "json: cannot unmarshal number -1.5E309 into Command field \"params\" of type float64");

  // Ignored members are only checked for syntax.
  EXPECT_TRUE(mapCommand("{\"other\":1e999,\"action\":\"x\"}").ok());
}

struct MismatchCase {
  std::string request;
  std::string failure;
};

TEST(MappingTest, FirstMismatchInTextOrderWins) {
  const std::string action = " into Command field \"action\" of type string";
  const std::string params = " into Command field \"params\" of type map";
  const MismatchCase cases[] = {
      {"{\"action\":5}", "json: cannot unmarshal number" + action},
      {"{\"action\":1e999}", "json: cannot unmarshal number" + action},
      {"{\"action\":true}", "json: cannot unmarshal bool" + action},
      {"{\"action\":{\"a\":1e999}}", "json: cannot unmarshal object" + action},
      {"{\"action\":[]}", "json: cannot unmarshal array" + action},
      {"{\"params\":\"x\"}", "json: cannot unmarshal string" + params},
      {"{\"params\":0}", "json: cannot unmarshal number" + params},
      {"{\"params\":false}", "json: cannot unmarshal bool" + params},
      {"{\"params\":[{}]}", "json: cannot unmarshal array" + params},
      {"{\"action\":5,\"params\":[]}", "json: cannot unmarshal number" + action},
      {"{\"params\":[],\"action\":5}", "json: cannot unmarshal array" + params},
      {"{\"params\":{\"a\":[{\"b\":1e400}]},\"action\":5}",
       "json: cannot unmarshal number 1e400 into Command field \"params\" of type float64"},
      {"[]", "json: cannot unmarshal array into value of type Command"},
      {"\"get_users\"", "json: cannot unmarshal string into value of type Command"},
      {"true", "json: cannot unmarshal bool into value of type Command"},
      {"-1", "json: cannot unmarshal number into value of type Command"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapCommand(c.request).err.text, c.failure) << c.request;
  }
}

TEST(MappingTest, WhitespaceBetweenAnyTokens) {
  Result<Command> got = mapCommand(
      " {\n\t\"other\" : [ 1 , { \"x\" : -1.0e+28 } ] ,\r\n \"params\" : { \"a\" : [ true , null ] "
      ","
      " \"b\" : { } } , \"action\" : \"get_users\" } ");
  ASSERT_TRUE(got.ok()) << got.err.text;
  EXPECT_EQ(got.value.Action, "get_users");
  EXPECT_EQ(got.value.Params, (ValueMap{{"a", ValueList{true, nullptr}}, {"b", ValueMap{}}}));
  EXPECT_EQ(mapCommand(" { \"action\" : 5 , \"params\" : null } ").err.text,
            "json: cannot unmarshal number into Command field \"action\" of type string");
}

TEST(MappingTest, TopLevelNullIsAnEmptyCommand) {
  Result<Command> got = mapCommand("null");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.value, Command{});
}

struct TextCase {
  std::string sent;  // between the quotation marks
  std::string text;
};

TEST(MappingTest, TextsAreMadeValidUtf8) {
  const TextCase cases[] = {
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82\x41",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\ud800", "\xEF\xBF\xBD"},
      {"\\udc00x", "\xEF\xBF\xBDx"},
      {"\\ud800\\u0041",
       "\xEF\xBF\xBD"
       "A"},
      {"\\ud800\\ud800\\udc00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\\ude00\\ud83d", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\\u0000", std::string("\0", 1)},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
  };
  for (const auto& c : cases) {
    Result<Command> got = mapCommand("{\"action\":\"" + c.sent + "\",\"params\":{\"" + c.sent +
                                     "\":\"" + c.sent + "\"}}");
    ASSERT_TRUE(got.ok()) << c.sent;
    EXPECT_EQ(got.value.Action, c.text) << c.sent;
    EXPECT_EQ(got.value.Params, (ValueMap{{c.text, c.text}})) << c.sent;
  }
}

}  // namespace
