#include "protocol/token_cursor.h"

#include <cstring>

#include "protocol/number.h"
#include "protocol/scanner.h"

namespace {

bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
         c == 'E';
}

}  // namespace

Error mismatchError(std::string_view kind, std::string_view place) {
  Error e;
  e.text.reserve(24 + kind.size() + place.size());
  e.text = "json: cannot unmarshal ";
  e.text += kind;
  e.text += place;
  return e;
}

std::string_view kindOf(char first) {
  switch (first) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
  }
  return "number";
}

char TokenCursor::peek() {
  while (pos < in.size() && isJsonSpace(static_cast<unsigned char>(in[pos]))) ++pos;
  return pos < in.size() ? in[pos] : '\0';
}

std::string_view TokenCursor::stringBody() {
  peek();
  const size_t start = ++pos;
  // Jumps from quotation mark to quotation mark: one is the end unless an odd
  // run of backslashes stands right before it.
  while (true) {
    const void* quote = std::memchr(in.data() + pos, '"', in.size() - pos);
    size_t at = static_cast<const char*>(quote) - in.data();
    size_t backslashes = 0;
    while (at - backslashes > start && in[at - backslashes - 1] == '\\') ++backslashes;
    pos = at + 1;
    if (backslashes % 2 == 0) return in.substr(start, at - start);
  }
}

std::string_view TokenCursor::scalar() {
  size_t start = pos;
  while (pos < in.size() && isScalarByte(in[pos])) ++pos;
  return in.substr(start, pos - start);
}

void TokenCursor::skipValue() {
  size_t depth = 0;
  do {
    char c = peek();
    if (c == '"') {
      stringBody();
    } else if (c == '{' || c == '[') {
      ++depth, ++pos;
    } else if (c == '}' || c == ']') {
      --depth, ++pos;
    } else if (c == ',' || c == ':') {
      ++pos;
    } else {
      scalar();
    }
  } while (depth > 0);
}

std::string_view TokenCursor::skipToNumberBeyondRange() {
  size_t depth = 0;
  do {
    char c = peek();
    if (c == '"') {
      stringBody();
    } else if (c == '{' || c == '[') {
      ++depth, ++pos;
    } else if (c == '}' || c == ']') {
      --depth, ++pos;
    } else if (c == ',' || c == ':') {
      ++pos;
    } else {
      std::string_view token = scalar();
      bool number = c == '-' || (c >= '0' && c <= '9');
      if (number && !isSurelyInRange(token) && !numberValue(token)) return token;
    }
  } while (depth > 0);
  return {};
}
