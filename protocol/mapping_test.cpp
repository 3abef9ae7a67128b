/*
 * Feeds small JSON requests to mapCommand and compares the resulting Command, or the error text,
 * with what each table row expects. The requests must be grammatical, since mapCommand relies on
 * text that was checked before. A Command holds only the kinds of the params entries, so the tests
 * about number size also call numberValue and isBeyondRange directly. createUserWith builds
 * requests whose params survive into the Command; for other actions they are dropped, and a test
 * can then see only success or failure. The tests share constants and helpers but no mutable
 * state, so their order does not matter.
 */
#include "protocol/mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/number.h"

namespace {

struct ActionCase {
  // The whole request in the key-folding test, but only the undecoded body of the action in the
  // test of overlong actions, which wraps it itself.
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

// Short names for the expected kinds. They say nothing about the content: truth stands for false
// as well as true.
constexpr ValueKind text = ValueKind::string;
constexpr ValueKind truth = ValueKind::boolean;

// The request for create_user with these members after the action.
Command createUserWith(const std::string& members) {
  // A comma always follows the action, so members must hold at least one member or the request is
  // not valid JSON.
  Result<Command> got = mapCommand("{\"action\":\"create_user\"," + members + "}");
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // Command cannot do.
  EXPECT_TRUE(got.ok()) << members << ": " << got.err.text;
  return got.value;
}

// Tested through "params" because "action" has no s. The long s comes once as its raw two bytes
// and once as an escape, which has to be decoded before the key can match.
TEST(MappingTest, LongSCountsAsS) {
  for (const char* params :
       {"\"param\xC5\xBF\":{\"is_admin\":true}", "\"PARAM\\u017f\":{\"is_admin\":true}",
        "\"PaRaMs\":{\"is_admin\":true}"}) {
    Command got = createUserWith(params);
    ASSERT_TRUE(got.Params) << params;
    EXPECT_EQ(got.Params->isAdmin, truth) << params;
  }
}

TEST(MappingTest, ParamsMergeAndNullDropsTheMap) {
  Command merged = createUserWith(
      "\"params\":{\"username\":1,\"password\":2},\"PARAMS\":{\"password\":\"x\",\"is_admin\":"
      "true}");
  // The second object replaces the number kind of password with string and adds is_admin, while
  // username stays from the first.
  EXPECT_EQ(merged.Params, (CreateUserParams{ValueKind::number, text, truth}));

  Command restarted = createUserWith(
      "\"params\":{\"username\":\"u\"},\"params\":null,\"params\":{\"is_admin\":null}");
  // The null clears the username noted before it. A null inside the object is different: is_admin
  // was sent, so it has the kind null and not nullopt.
  EXPECT_EQ(restarted.Params, (CreateUserParams{std::nullopt, std::nullopt, ValueKind::null}));

  EXPECT_FALSE(createUserWith("\"params\":{\"username\":\"u\"},\"params\":null").Params);
  EXPECT_FALSE(createUserWith("\"other\":1").Params);
  // An empty object still counts as params being present, with no entry set, unlike the two cases
  // above where Params itself is absent.
  EXPECT_EQ(createUserWith("\"params\":{}").Params, CreateUserParams{});
}

// The action is known only at the end: params before it count, and for any
// other action nothing of them is kept.
TEST(MappingTest, ParamsAreKeptOnlyForCreateUser) {
  const std::string params =
      "\"params\":{\"username\":\"u\",\"password\":\"p\",\"is_admin\":false}";
  const CreateUserParams kept{text, text, truth};
  EXPECT_EQ(mapCommand("{" + params + ",\"action\":\"create_user\"}").value.Params, kept);
  // The kinds are noted while get_users is the latest action, and still count because the action
  // is judged only after the last member.
  EXPECT_EQ(mapCommand("{\"action\":\"get_users\"," + params + ",\"action\":\"create_user\"}")
                .value.Params,
            kept);
  // Case folding applies to keys, not to the action's value, so a capital letter or a trailing
  // space makes another action.
  for (const char* later : {"\"get_users\"", "\"create_user \"", "\"Create_user\""}) {
    Result<Command> got =
        mapCommand("{\"action\":\"create_user\"," + params + ",\"action\":" + later + "}");
    ASSERT_TRUE(got.ok()) << later;
    EXPECT_FALSE(got.value.Params) << later;
  }
  // Without an action the name stays empty, which is not create_user either.
  EXPECT_FALSE(mapCommand("{" + params + "}").value.Params);
}

// Each kind is told apart, and only the kind is kept, whatever the entry wanted.
TEST(MappingTest, ParamsKeepTheKindOfEveryEntry) {
  struct KindCase {
    std::string value;
    ValueKind kind;
  };
  const KindCase cases[] = {
      {"\"t\\u00e9\"", ValueKind::string},
      {"-2.5e1", ValueKind::number},
      {"false", ValueKind::boolean},
      {"true", ValueKind::boolean},
      {"null", ValueKind::null},
      {"{\"k\":1,\"k\":\"2\"}", ValueKind::object},
      {"[1,\"2\",[],{}]", ValueKind::array},
  };
  for (const KindCase& c : cases) {
    // Each value stands between other members, so the walk has to stop exactly at its end for
    // is_admin and "z" to be read. The unknown entries "s" and "z" must leave no trace, and
    // password stays unset.
    Command cmd = createUserWith("\"params\":{\"s\":1,\"username\":" + c.value +
                                 ",\"is_admin\":" + c.value + ",\"z\":[]}");
    EXPECT_EQ(cmd.Params, (CreateUserParams{c.kind, std::nullopt, c.kind})) << c.value;
  }
}

std::string times(size_t count, std::string_view piece) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Only an action that could decode into a name is decoded; a longer one maps to
// the empty action, which is answered as an unknown one is.
TEST(MappingTest, AnActionTooLongForAnyNameIsNotDecoded) {
  std::string escaped;  // "get_samba_status", the longest name, every byte escaped
  for (char c : std::string_view("get_samba_status")) {
    escaped += "\\u00";
    escaped += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
    escaped += "0123456789abcdef"[c & 0xF];
  }
  // Pins the constant to the length of this name: 16 bytes, each escaped as 6, make 96. If a
  // longer name is added, this fails until the test uses that name.
  ASSERT_EQ(escaped.size(), 6 * kLongestActionName);
  const size_t longest = 6 * kLongestActionName;
  // The bound is on the undecoded size. 96 bytes of FF pass and grow to 288, as each becomes a
  // three-byte U+FFFD; with 97 bytes the action is left empty without being decoded.
  const ActionCase cases[] = {
      {escaped, "get_samba_status"}, {times(longest, "\xFF"), times(longest, "\xEF\xBF\xBD")},
      {escaped + "s", ""},           {times(longest + 1, "\xFF"), ""},
      {times(1 << 20, "a"), ""},
  };
  for (const ActionCase& c : cases) {
    Result<Command> got =
        mapCommand("{\"action\":\"" + c.request + "\",\"params\":{\"username\":\"u\"}}");
    // Messages print the size, since one of the requests is a megabyte long.
    ASSERT_TRUE(got.ok()) << c.request.size() << ": " << got.err.text;
    EXPECT_EQ(got.value.Action, c.action) << c.request.size();
    EXPECT_FALSE(got.value.Params) << c.request.size();
  }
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
    // Shows only that the walk accepts the literal as in range; the value itself is checked below
    // through numberValue. Literals too small for a double become a zero and are no mismatch.
    Result<Command> got = mapCommand("{\"params\":{\"n\":" + c.literal + "}}");
    ASSERT_TRUE(got.ok()) << c.literal << ": " << got.err.text;
    std::optional<double> n = numberValue(c.literal);
    ASSERT_TRUE(n) << c.literal;
    EXPECT_EQ(*n, c.value) << c.literal;
    // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*n), std::signbit(c.value)) << c.literal;
    EXPECT_FALSE(isBeyondRange(c.literal)) << c.literal;
  }
}

// The look at the digits alone agrees with the conversion, at the limit too.
TEST(MappingTest, RangeCheckAgreesWithConversion) {
  const std::string limit =  // 2^1024 - 2^970, the first size that rounds beyond the largest double
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475"
      "09466490179775872070963302864166928879109465555478519404026306574886715058206819"
      "08902000708383676273854845817711531764475730270069855571366959622842914819860834"
      "936475292719074168444365510704342711559699508093042880177904174497792";
  // The limit has 309 digits; changing the last from 2 to 1 gives the integer just below it.
  const std::string belowLimit = limit.substr(0, 308) + "1";
  // Many rows write nearly the same size in different shapes, to exercise how the decimal point
  // and exponent are counted. A 1 with 400 zeros and e-92 has power 401 - 92 = 309, equal to the
  // limit's, and is in range because its second digit 0 is below 7; with e-91 the power is 310 and
  // it is beyond. The first 200 digits of the limit with e109 also reach power 309, but run out
  // before the limit's digits do, so they stay below.
  const std::string literals[] = {
      "0",
      "-0",
      "1e308",
      "9e307",
      "0.99e308",
      "-1e308",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1.8e308",
      "1e309",
      "10e308",
      "1e999",
      "-1E+400",
      "0.1e309",
      "0.01e310",
      "0.0001797693134862316e312",
      "1e-999",
      "100e-2",
      "0e99999999999999999999",
      "1e0000000000000000000308",
      "1e0000000000000000000309",
      std::string(308, '9'),
      std::string(309, '9'),
      "1" + std::string(400, '0') + "e-92",
      "1" + std::string(400, '0') + "e-91",
      limit,
      "-" + limit,
      belowLimit,
      limit + ".0000",
      limit + ".0001",
      belowLimit + ".99999",
      limit.substr(0, 1) + "." + limit.substr(1) + "e308",
      "0." + belowLimit + "e309",
      "0." + limit + "E+309",
      limit.substr(0, 200) + "e109",
      "1e-99999999999999999999",
      "123456789012345678901234567890",
  };
  for (const std::string& literal : literals) {
    EXPECT_EQ(isBeyondRange(literal), !numberValue(literal)) << literal;
  }
  // Agreement alone would also hold if both functions were wrong in the same way, so the two sides
  // of the limit are fixed here.
  EXPECT_TRUE(isBeyondRange(limit));
  EXPECT_FALSE(isBeyondRange(belowLimit));
}

TEST(MappingTest, NumberBeyondRangeIsAMismatchAndItsEntryStaysNull) {
  // The walk stops at "big", so the 1e999 after it is not reported. The message repeats the
  // literal as sent, with its capital E.
  Result<Command> got = mapCommand("{\"params\":{\"big\":-1.5E309,\"l\":[1e999],\"ok\":1}}");
  EXPECT_EQ(got.err.text,
            "json: cannot unmarshal number -1.5E309 into Command field \"params\" of type float64");

  // Long plain integers, inside an array as the walk meets them: 309 nines are beyond range.
  for (const std::string& digits : {std::string(309, '9'), "-" + std::string(309, '9')}) {
    EXPECT_EQ(mapCommand("{\"params\":{\"l\":[1," + digits + "]}}").err.text,
              "json: cannot unmarshal number " + digits +
                  " into Command field \"params\" of type float64");
  }
  // Length alone does not decide: 308 nines are a digit short of the limit, and 1 with 308 zeros
  // has as many digits but a smaller second one.
  for (const std::string& digits : {std::string(308, '9'), "1" + std::string(308, '0')}) {
    EXPECT_TRUE(mapCommand("{\"params\":{\"l\":[" + digits + "]}}").ok()) << digits.size();
  }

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
  // For "action" the kind is told from the first character, so 1e999 is reported as a plain number
  // without its literal, and the 1e999 inside an object is never reached. The rows with both
  // members swap their order to show that the earlier one is reported, even when the mismatch lies
  // deep inside params.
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
  // Blanks stand before and after the whole value too, and between a key and its colon, where the
  // cursor must skip them before looking at the next character.
  Result<Command> got = mapCommand(
      " {\n\t\"other\" : [ 1 , { \"x\" : -1.0e+28 } ] ,\r\n \"params\" : { \"a\" : [ true , null ] "
      ","
      " \"b\" : { } } , \"action\" : \"get_users\" } ");
  ASSERT_TRUE(got.ok()) << got.err.text;
  EXPECT_EQ(got.value.Action, "get_users");
  Result<Command> spaced = mapCommand(
      " {\n\t\"params\" : { \"username\" : [ true , null ] , \"is_admin\" : true } , \"action\" "
      ": \"create_user\" } ");
  EXPECT_EQ(spaced.value.Params, (CreateUserParams{ValueKind::array, std::nullopt, truth}));
  EXPECT_EQ(mapCommand(" { \"action\" : 5 , \"params\" : null } ").err.text,
            "json: cannot unmarshal number into Command field \"action\" of type string");
}

TEST(MappingTest, TopLevelNullIsAnEmptyCommand) {
  Result<Command> got = mapCommand("null");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.value, Command{});
}

struct TextCase {
  // The raw body, with escapes still unresolved and possibly with bytes that are not UTF-8.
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
    // The same bytes also serve as key and value inside params, where they must be walked without
    // an error.
    Result<Command> got = mapCommand("{\"action\":\"" + c.sent + "\",\"params\":{\"" + c.sent +
                                     "\":\"" + c.sent + "\"}}");
    ASSERT_TRUE(got.ok()) << c.sent;
    EXPECT_EQ(got.value.Action, c.text) << c.sent;
    // A key is matched as decoded too: these bytes before "password" make another key.
    Command kept = createUserWith("\"params\":{\"username\":\"" + c.sent + "\",\"" + c.sent +
                                  "password\":\"" + c.sent + "\"}");
    ASSERT_TRUE(kept.Params) << c.sent;
    // This is the kind constant from above, not the row's text member.
    EXPECT_EQ(kept.Params->username, text) << c.sent;
    EXPECT_EQ(kept.Params->password, std::nullopt) << c.sent;
  }
}

}  // namespace
