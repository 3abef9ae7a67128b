#include "protocol/json_text.h"

#include "protocol/utf8.h"

namespace {

char32_t hexValue(std::string_view four) {
  char32_t value = 0;
  for (char c : four) {
    int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool isHighSurrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool isLowSurrogate(char32_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

// Resolves the \u escape at `i` (and the low half of a pair right after it);
// returns the index after what was used.
size_t appendUnicodeEscape(std::string& out, std::string_view body, size_t i) {
  char32_t cp = hexValue(body.substr(i + 2, 4));
  i += 6;
  if (!isHighSurrogate(cp) && !isLowSurrogate(cp)) {
    appendUtf8(out, cp);
    return i;
  }
  if (isHighSurrogate(cp) && body.substr(i, 2) == "\\u" && body.size() >= i + 6) {
    char32_t low = hexValue(body.substr(i + 2, 4));
    if (isLowSurrogate(low)) {
      appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return i + 6;
    }
  }
  out += replacementCharacter;  // what follows is read on its own
  return i;
}

char simpleEscape(char letter) {
  switch (letter) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
  }
  return letter;  // quotation mark, backslash, slash
}

}  // namespace

std::string decodeJsonText(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t plain = i;
    while (plain < body.size() && body[plain] != '\\' &&
           static_cast<unsigned char>(body[plain]) < 0x80) {
      ++plain;
    }
    out.append(body.substr(i, plain - i));
    i = plain;
    if (i == body.size()) break;
    if (body[i] == '\\') {
      if (body[i + 1] == 'u') {
        i = appendUnicodeEscape(out, body, i);
      } else {
        out += simpleEscape(body[i + 1]);
        i += 2;
      }
      continue;
    }
    size_t length = wellFormedLength(body.substr(i));
    if (length == 0) {
      out += replacementCharacter;
      ++i;
    } else {
      out.append(body.substr(i, length));
      i += length;
    }
  }
  return out;
}
