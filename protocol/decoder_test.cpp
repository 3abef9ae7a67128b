/*
 * Checks where a value ends, which text a failure gives, how the end of the stream or a failed
 * read settles the outcome, and how deep brackets may nest. Tables of requests go through
 * readWhole() and failureOf(), or straight to a Decoder where the step, used() or bufferedBytes()
 * matters. used() has to be read before finish() or take(), as both clear it.
 */
#include "protocol/decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The service's bound.
constexpr uint32_t kDepth = 10000;

// The request fed in one piece, then the end of the stream.
Result<Command> readWhole(std::string_view request) {
  Decoder decoder(kDepth);
  // take() would end the stream too; a second finish() finds the phase settled and leaves the
  // outcome alone.
  if (decoder.feed(request) == DecodeStep::needMore) decoder.finish();
  return decoder.take();
}

std::string failureOf(std::string_view request) {
  return readWhole(request).err.text;
}

struct SyntaxCase {
  std::string request;
  std::string failure;
};

TEST(DecoderTest, ReportsEveryContextPhrase) {
  const SyntaxCase cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{]", "invalid character ']' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"[1x]", "invalid character 'x' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[\"a\tb\"]", "invalid character '\\t' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"[\"\\'\"]", "invalid character '\\'' in string escape code"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e]", "invalid character ']' in exponent of numeric literal"},
      {"1e+]", "invalid character ']' in exponent of numeric literal"},
      {"1E-e", "invalid character 'e' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"[<]", "invalid character '<' looking for beginning of value"},
      {"[\xA0]", "invalid character '\\u00a0' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.request), c.failure) << c.request;
  }
}

// Where the value ends: `used` bytes of the single chunk, or needMore (used 0).
struct FramingCase {
  std::string chunk;
  bool done;
  // Includes blanks before the value and, after a syntax error, the offending byte; when more is
  // needed it is the whole chunk, as 2 for "12".
  size_t used;
};

// A top-level scalar is done only when a byte after it arrives, even a string that has its closing
// quote. An object or array is done with its closing bracket, so {}} uses 2. In 01 the 0 ends at
// the 1, which gives 1; in [x the failure takes in the x, which gives 2.
TEST(DecoderTest, StopsExactlyAtTheEndOfTheFirstValue) {
  const FramingCase cases[] = {
      {"{\"action\":\"get_users\"}xyz", true, 22},
      {"  [1, 2]\n{", true, 8},
      {"{}}", true, 2},
      {"12", false, 2},
      {"12 ", true, 2},
      {"12x", true, 2},
      {"01", true, 1},
      {"\"ab\"", false, 4},
      {"\"ab\"\xFF", true, 4},
      {"true", false, 4},
      {"null,", true, 4},
      {" \t\r\n", false, 4},
      {"{\"a\":[1,{\"b\":null}]", false, 19},
      {"[x", true, 2},
  };
  for (const auto& c : cases) {
    Decoder decoder(kDepth);
    DecodeStep step = decoder.feed(c.chunk);
    EXPECT_EQ(step == DecodeStep::done, c.done) << c.chunk;
    EXPECT_EQ(decoder.used(), c.used) << c.chunk;
  }
}

// A scalar such as 12 is whole once the stream ends, so it passes the scanner and fails later,
// when it is mapped to a Command; null maps without failure.
TEST(DecoderTest, EndOfStream) {
  const SyntaxCase cases[] = {
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {"{", "unexpected EOF"},
      {"{\"action\"", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"12", "json: cannot unmarshal number into value of type Command"},
      {"-0.5e7", "json: cannot unmarshal number into value of type Command"},
      {"\"x\"", "json: cannot unmarshal string into value of type Command"},
      {"false", "json: cannot unmarshal bool into value of type Command"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.request), c.failure) << c.request;
  }
}

TEST(DecoderTest, SyntaxErrorBeforeEndWins) {
  Decoder decoder(kDepth);
  EXPECT_EQ(decoder.feed("[1x"), DecodeStep::done);
  decoder.finish();
  decoder.failRead("read: connection reset by peer");
  EXPECT_EQ(decoder.take().err.text, "invalid character 'x' after array element");
}

TEST(DecoderTest, ReadFailure) {
  const std::string text = "read unix /var/run/usermgmt.sock->@: read: connection reset by peer";
  // Each of these leaves the decoder idle or scanning. finish() would accept "12", but failRead()
  // settles the phase first, so the finish() inside take() has nothing left to do.
  const char* partials[] = {"", "  ", "{\"action\":", "12"};
  for (const char* partial : partials) {
    Decoder decoder(kDepth);
    EXPECT_EQ(decoder.feed(partial), DecodeStep::needMore);
    decoder.failRead(text);
    EXPECT_EQ(decoder.take().err.text, text) << partial;
  }
  Decoder complete(kDepth);
  EXPECT_EQ(complete.feed("{\"action\":\"x\"}"), DecodeStep::done);
  complete.failRead(text);
  EXPECT_EQ(complete.take().value.Action, "x");
}

// Any split of the bytes gives the outcome of the single piece.
TEST(DecoderTest, PiecesGiveTheSameOutcome) {
  const std::string requests[] = {
      "{\"action\":\"create_user\",\"params\":{\"username\":\"a\\u00e9\",\"n\":-1.5e3}} tail",
      "  [1, 22, 333]x",
      "12345 ",
      "{\"a\":[tru",
      "\"\\ud83d\\ude00\"\n",
  };
  for (const auto& request : requests) {
    Decoder whole(kDepth);
    DecodeStep wholeStep = whole.feed(request);
    size_t wholeUsed = whole.used();
    if (wholeStep == DecodeStep::needMore) whole.finish();
    Result<Command> expected = whole.take();
    // Split 0 starts with an empty piece, and a split at request.size() ends with one if the value
    // is still open; an empty chunk must change nothing.
    for (size_t split = 0; split <= request.size(); ++split) {
      Decoder pieces(kDepth);
      // used() covers one feed() alone, so the pieces are added up: "12345 " split at 3 gives 3 +
      // 2 = 5, the same as in one piece.
      size_t used = 0;
      DecodeStep step = pieces.feed(request.substr(0, split));
      used += pieces.used();
      if (step == DecodeStep::needMore) {
        step = pieces.feed(request.substr(split));
        used += pieces.used();
      }
      EXPECT_EQ(step, wholeStep) << request << " split " << split;
      EXPECT_EQ(used, wholeUsed) << request << " split " << split;
      if (step == DecodeStep::needMore) pieces.finish();
      Result<Command> got = pieces.take();
      EXPECT_EQ(got.err.text, expected.err.text) << request << " split " << split;
      EXPECT_EQ(got.value, expected.value) << request << " split " << split;
    }
  }
}

TEST(DecoderTest, ByteByByteLikeOnePiece) {
  const std::string request = "\n{\"ACTION\" : \"get_users\" , \"params\" : null}";
  Decoder decoder(kDepth);
  size_t i = 0;
  while (decoder.feed(request.substr(i, 1)) == DecodeStep::needMore) ++i;
  // The closing brace ends the loop before i moves on, so i is the index of the last byte, not the
  // count.
  EXPECT_EQ(i, request.size() - 1);
  EXPECT_EQ(decoder.bufferedBytes(), request.size() - 1);  // the leading line feed is not kept
  EXPECT_EQ(decoder.take().value.Action, "get_users");
}

// The outer object and "params" are two of the open brackets; arrays make up the rest.
std::string nestedRequest(size_t openAtOnce) {
  // openAtOnce must be at least 2, or the unsigned subtraction wraps; 10000 gives 9998 arrays.
  size_t arrays = openAtOnce - 2;
  return "{\"params\":{\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

TEST(DecoderTest, TenThousandOpenBracketsAndNoMore) {
  Result<Command> deepest = readWhole(nestedRequest(10000));
  ASSERT_TRUE(deepest.ok()) << deepest.err.text;
  EXPECT_EQ(deepest.value.Action, "");
  EXPECT_FALSE(deepest.value.Params);  // no action but create_user reads them

  Decoder decoder(kDepth);
  std::string tooDeep = nestedRequest(10001);
  EXPECT_EQ(decoder.feed(tooDeep), DecodeStep::done);
  // The text before the arrays is 18 bytes long and opens two brackets, so the 9999th array
  // bracket is the 10001st in all; used() counts that offending byte too.
  EXPECT_EQ(decoder.used(), 18 + 9999u);  // stops at the bracket that opens the 10001st
  EXPECT_EQ(decoder.take().err.text, "invalid character '[' exceeded max depth");
}

TEST(DecoderTest, TheDepthIsTheOneGiven) {
  // The object and one array make 2, so a second array is refused. One decoder serves both
  // requests because take() resets it and keeps the depth.
  Decoder shallow(2);
  EXPECT_EQ(shallow.feed(R"({"a":[1]})"), DecodeStep::done);
  Result<Command> within = shallow.take();
  EXPECT_TRUE(within.ok()) << within.err.text;
  EXPECT_EQ(shallow.feed(R"({"a":[[)"), DecodeStep::done);
  EXPECT_EQ(shallow.take().err.text, "invalid character '[' exceeded max depth");
}

TEST(DecoderTest, SmallAndEmptyWhileIdle) {
  static_assert(sizeof(Decoder) <= 96);
  Decoder decoder(kDepth);
  EXPECT_EQ(decoder.feed("   \n"), DecodeStep::needMore);
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
  EXPECT_EQ(decoder.feed(" {\"a\""), DecodeStep::needMore);
  // The blank before the brace is skipped, leaving the 4 bytes {"a".
  EXPECT_EQ(decoder.bufferedBytes(), 4u);
}

TEST(DecoderTest, DecodeValueReadsRepliesGenerically) {
  // The line feed lies past the closing brace and is never looked at.
  Result<Value> reply = decodeValue("{\"success\":true,\"data\":\"a\\u003cb\"}\n", kDepth);
  ASSERT_TRUE(reply.ok()) << reply.err.text;
  EXPECT_EQ(findKey(reply.value.asMap(), "data")->asString(), "a<b");
  EXPECT_TRUE(findKey(reply.value.asMap(), "success")->asBool());
  EXPECT_EQ(decodeValue("{\"success\":tru", kDepth).err.text, "unexpected EOF");
  // 1e999 is valid syntax but too large for a double, so the failure comes from mapping, not from
  // the scanner.
  EXPECT_EQ(decodeValue("[1e999]", kDepth).err.text,
            "json: cannot unmarshal number 1e999 into value of type float64");
}

}  // namespace
