/*
 * Builds the message for a byte that breaks the JSON grammar. The byte is put in a readable form
 * between single quotation marks, and the caller's context phrase follows unchanged.
 */
#include "protocol/syntax_error.h"

#include "protocol/hex.h"

namespace {

void appendHex(std::string& out, std::string_view prefix, unsigned char c) {
  out += prefix;
  appendHexByte(out, c);
}

// Only the one byte is shown, read as a Latin-1 character; never a whole
// multi-byte sequence.
void appendShownByte(std::string& out, unsigned char c) {
  // The single quotation mark and the backslash are escaped because the message uses both itself;
  // a double quotation mark stays plain.
  switch (c) {
    case '\'':
      out += "\\'";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
  }
  if (c >= 0x20 && c <= 0x7E) {
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F) {
    appendHex(out, "\\x", c);
  } else if (c <= 0xA0 || c == 0xAD) {
    appendHex(out, "\\u00", c);  // not printable as Latin-1
  } else {
    // Two-byte UTF-8, so the message stays well-formed: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80
    // | 0x29).
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string syntaxErrorText(unsigned char offending, std::string_view context) {
  std::string text = "invalid character '";
  appendShownByte(text, offending);
  text += "' ";
  text += context;
  return text;
}
