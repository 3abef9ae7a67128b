/*
 * Walks over JSON text by moving one position, pos, and hands out views into the input instead of
 * copies. Strings are crossed by searching for their end, and whole values by counting brackets in
 * a loop, so nesting costs no thread stack. The loops lean on the grammar having been checked: on
 * other input they could run past the end.
 */
#include "protocol/token_cursor.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "protocol/number.h"
#include "protocol/scanner.h"

namespace {

// A number of at most this many bytes, sign and digits only, is in range: the
// largest double has 309 digits.
constexpr size_t kPlainDigitsInRange = 308;

enum class ByteClass : uint8_t { space, separator, open, close, quote, literal, number };

constexpr std::array<ByteClass, 256> kByteClasses = [] {
  // Zero is ByteClass::space, so a byte not named below would be skipped like whitespace.
  std::array<ByteClass, 256> classes{};  // the grammar leaves only the bytes named below
  for (unsigned char c : {' ', '\t', '\n', '\r'}) classes[c] = ByteClass::space;
  for (unsigned char c : {',', ':'}) classes[c] = ByteClass::separator;
  for (unsigned char c : {'{', '['}) classes[c] = ByteClass::open;
  for (unsigned char c : {'}', ']'}) classes[c] = ByteClass::close;
  classes['"'] = ByteClass::quote;
  for (unsigned char c : {'t', 'f', 'n'}) classes[c] = ByteClass::literal;
  classes['-'] = ByteClass::number;
  for (unsigned char c = '0'; c <= '9'; ++c) classes[c] = ByteClass::number;
  return classes;
}();

ByteClass classOf(char c) {
  return kByteClasses[static_cast<unsigned char>(c)];
}

bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
         c == 'E';
}

}  // namespace

Error mismatchError(std::string_view kind, std::string_view place) {
  Error e;
  // The fixed prefix takes 23 bytes, so the text never has to grow while it is put together.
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

// Moves pos past the whitespace but not past the byte it returns, so calling it again changes
// nothing.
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
    // Always finds a mark, since a checked string is closed.
    const void* quote = std::memchr(in.data() + pos, '"', in.size() - pos);
    size_t at = static_cast<const char*>(quote) - in.data();
    size_t backslashes = 0;
    while (at - backslashes > start && in[at - backslashes - 1] == '\\') ++backslashes;
    pos = at + 1;
    // The body a\" has one backslash before the mark, so the search goes on; a\\" has two, which
    // escape each other, so the mark ends the string. The view is raw, with its escapes still in
    // it.
    if (backslashes % 2 == 0) return in.substr(start, at - start);
  }
}

// Skips no whitespace itself: pos must already be on the token, as it is after peek(), or the view
// comes back empty.
std::string_view TokenCursor::scalar() {
  size_t start = pos;
  while (pos < in.size() && isScalarByte(in[pos])) ++pos;
  return in.substr(start, pos - start);
}

void TokenCursor::skipValue() {
  walkValue(false);
}

std::string_view TokenCursor::skipToNumberBeyondRange() {
  return walkValue(true);
}

// In [1,{"a":2}] the depth goes 1, 2, 1, 0, and the walk returns at the last bracket. Keys are
// crossed like text values, which is harmless because the depth is at least 1 there.
std::string_view TokenCursor::walkValue(bool checkNumbers) {
  size_t depth = 0;
  while (true) {
    char c = in[pos];
    switch (classOf(c)) {
      case ByteClass::space:
      case ByteClass::separator:
        ++pos;
        // Skips the depth test below, which would otherwise end the walk at whitespace before the
        // value.
        continue;  // no value ends here
      case ByteClass::open:
        ++depth, ++pos;
        continue;
      case ByteClass::close:
        --depth, ++pos;
        break;
      case ByteClass::quote:
        stringBody();
        break;
      case ByteClass::literal:
        pos += c == 'f' ? 5 : 4;  // false; true, null
        break;
      case ByteClass::number: {
        size_t start = pos;
        bool plain = true;  // digits only, maybe a sign: small enough unless very long
        for (++pos; pos < in.size(); ++pos) {
          char d = in[pos];
          if (d >= '0' && d <= '9') continue;
          if (d != '.' && d != 'e' && d != 'E' && d != '+' && d != '-') break;
          plain = false;
        }
        std::string_view token = in.substr(start, pos - start);
        // Up to 308 digits stay below 1e308, so only longer tokens or ones with a point or
        // exponent, such as 1e400, are looked at closely.
        if (checkNumbers && (!plain || token.size() > kPlainDigitsInRange) &&
            isBeyondRange(token)) {
          // pos is already past this number, but the rest of the value has not been walked.
          return token;
        }
        break;
      }
    }
    if (depth == 0) return {};
  }
}
