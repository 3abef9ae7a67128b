/*
 * Compares the whole message for a table of bytes with the expected text, covering each way a byte
 * can be shown.
 */
#include "protocol/syntax_error.h"

#include <gtest/gtest.h>

namespace {

struct ShownByte {
  unsigned char byte;
  const char* shown;
};

TEST(SyntaxErrorTest, ShowsEachClassOfByte) {
  // Includes neighbours where the form changes: 0xA0 is escaped but 0xA1 is not, and 0xAD is
  // escaped between 0xAC and 0xAE.
  const ShownByte cases[] = {
      {'\'', "\\'"},      {'"', "\""},        {'\\', "\\\\"},     {'x', "x"},
      {' ', " "},         {'~', "~"},         {0x07, "\\a"},      {0x08, "\\b"},
      {0x09, "\\t"},      {0x0A, "\\n"},      {0x0B, "\\v"},      {0x0C, "\\f"},
      {0x0D, "\\r"},      {0x00, "\\x00"},    {0x1B, "\\x1b"},    {0x1F, "\\x1f"},
      {0x7F, "\\x7f"},    {0x80, "\\u0080"},  {0x9F, "\\u009f"},  {0xA0, "\\u00a0"},
      {0xAD, "\\u00ad"},  {0xA1, "\xC2\xA1"}, {0xAC, "\xC2\xAC"}, {0xAE, "\xC2\xAE"},
      {0xEF, "\xC3\xAF"}, {0xFF, "\xC3\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syntaxErrorText(c.byte, "somewhere"),
              std::string("invalid character '") + c.shown + "' somewhere")
        << int(c.byte);
  }
}

}  // namespace
