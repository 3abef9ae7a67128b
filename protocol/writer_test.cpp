/*
 * Compares the writer's output byte for byte with expected text. Hand-written tables cover whole
 * replies and single strings; a second, byte-at-a-time model supplies the expectations where the
 * word scan must prove itself. The streaming test takes encodeResponse as its reference, so it
 * shows agreement between the two paths and relies on the tables for the escapes themselves.
 */
#include "protocol/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct WriterCase {
  const char* name;
  Response response;
  std::string expected;
};

TEST(WriterTest, MembersInFixedOrderAndErrorOnlyWhenSet) {
  // Absent data gives null while empty data gives a pair of quotation marks; an empty error drops
  // its member, whatever the success flag says.
  const WriterCase cases[] = {
      {"empty response", {}, "{\"success\":false,\"data\":null}\n"},
      {"success without data", {true, std::nullopt, ""}, "{\"success\":true,\"data\":null}\n"},
      {"empty text is not null", {true, "", ""}, "{\"success\":true,\"data\":\"\"}\n"},
      {"failure text",
       {false, std::nullopt, "EOF"},
       "{\"success\":false,\"data\":null,\"error\":\"EOF\"}\n"},
      {"data and error", {true, "x", "y"}, "{\"success\":true,\"data\":\"x\",\"error\":\"y\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeResponse(c.response), c.expected) << c.name;
  }
}

struct EscapeCase {
  // A std::string, since one input holds a NUL: that case passes its length, 4, where conversion
  // from a C string would stop early.
  std::string text;
  std::string written;  // between the quotation marks
};

TEST(WriterTest, EscapesTexts) {
  const EscapeCase cases[] = {
      {"a<b>&c", "a\\u003cb\\u003e\\u0026c"},
      {"line\nfeed\ttab\x01", "line\\nfeed\\ttab\\u0001"},
      {"\b\f\r", "\\b\\f\\r"},
      {std::string("nul\0", 4), "nul\\u0000"},
      {"\x1b\x1f", "\\u001b\\u001f"},
      {"quote\" back\\slash", "quote\\\" back\\\\slash"},
      {"/'\x7f", "/'\x7f"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},
      {"\xFF", "\\ufffd"},
      {"\xE2\x82\x41", "\\ufffd\\ufffdA"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // encoded surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"end\xE2\x82", "end\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "\"" + c.written + "\"") << c.written;
  }
}

// What each byte becomes when it stands alone among plain letters (a lead byte
// alone begins no well-formed sequence).
std::string writtenAlone(unsigned char c) {
  static const char* const named[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
  if (c >= 0x80) return "\\ufffd";
  if (c >= 8 && c <= 13 && c != 11) return named[c - 8];
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    return escape;
  }
  return std::string(1, static_cast<char>(c));
}

// The writer looks at eight bytes at once: every byte, at every place in and
// around such a group, and a long plain run, come out as when looked at alone.
TEST(WriterTest, EveryByteAtEveryAlignment) {
  // Thirty letters fill three words, read from index 1, and leave five bytes for the byte-by-byte
  // loop, so the odd byte visits both.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123";
  for (unsigned b = 0; b < 256; ++b) {
    for (size_t at = 0; at < letters.size(); ++at) {
      std::string text = letters;
      text[at] = static_cast<char>(b);
      std::string out;
      appendJsonString(out, text);
      std::string expected = "\"" + letters.substr(0, at) +
                             writtenAlone(static_cast<unsigned char>(b)) + letters.substr(at + 1) +
                             "\"";
      ASSERT_EQ(out, expected) << "byte " << b << " at " << at;
    }
  }
  const std::string sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8"};
  for (const std::string& sequence : sequences) {
    // With words read from index 1, offset 7 lays the euro sign over bytes 7 to 9, across the end
    // of the first word.
    for (size_t at = 0; at < 12; ++at) {
      std::string text = letters.substr(0, at) + sequence + letters.substr(at);
      std::string out;
      appendJsonString(out, text);
      std::string written = sequence == "\xE2\x80\xA8" ? "\\u2028" : sequence;
      EXPECT_EQ(out, "\"" + letters.substr(0, at) + written + letters.substr(at) + "\"") << at;
    }
  }
}

TEST(WriterTest, InvalidOutputStillReportsSuccess) {
  EXPECT_EQ(encodeResponse({true, "a\xFF", ""}), "{\"success\":true,\"data\":\"a\\ufffd\"}\n");
}

// The reply streamed piece by piece is the reply written whole, wherever the
// cuts fall: inside a sequence, between a sequence and its stray continuation
// bytes, in the middle of a run of continuation bytes.
std::string streamed(std::string_view text, const std::vector<size_t>& cuts) {
  // Budget and bound lie far above what these texts need, so a false from append is a real
  // failure.
  SharedBudget budget(1 << 30);
  Claim<SharedBudget> claim(budget);
  StreamedReply reply(1 << 24, claim, std::nullopt);
  size_t from = 0;
  // Cuts must ascend and stay within the text; two equal ones feed an empty piece.
  for (size_t cut : cuts) {
    EXPECT_TRUE(reply.append(text.substr(from, cut - from)));
    from = cut;
  }
  EXPECT_TRUE(reply.append(text.substr(from)));
  return reply.finish();
}

TEST(WriterTest, StreamedReplyIsTheWholeReplyWhereverItIsCut) {
  const std::string texts[] = {
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80<&>\"\\\n",
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA",
      "\xF0\x9F\x98\x80\x80\x80\x80\x80\x80",
      "\xE2\x82\x41\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xFF\xFE",
      "end\xE2\x82",
      "\xC3",
      "",
  };
  for (const std::string& text : texts) {
    const std::string whole = encodeResponse({true, text, ""});
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        ASSERT_EQ(streamed(text, {a, b}), whole) << "cuts at " << a << " and " << b;
      }
    }
    std::vector<size_t> everyByte;
    // Single bytes make the waiting tail fill slowly: F0, 9F and 98 are held until 80 brings it to
    // four bytes and it is escaped.
    for (size_t i = 1; i < text.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(streamed(text, everyByte), whole);
  }
  // Bytes of every kind at random, in pieces of random sizes.
  std::string soup;
  // The fixed seed makes a failure repeatable; unsigned arithmetic wraps, and the top byte is
  // taken because the low bits of such a generator repeat quickly.
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245 + 12345; };
  for (int i = 0; i < 20000; ++i) soup += static_cast<char>(next() >> 24);
  std::vector<size_t> cuts;
  // Each step is 1 to 9 bytes, so the loop always advances.
  for (size_t at = next() % 8; at < soup.size(); at += 1 + (next() >> 16) % 9) cuts.push_back(at);
  // The reply exceeds 20000 bytes, so it also outgrows its first room of 4096 and is copied with a
  // tail possibly waiting.
  EXPECT_EQ(streamed(soup, cuts), encodeResponse({true, soup, ""}));
}

}  // namespace
