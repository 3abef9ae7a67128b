#include "protocol/json_text.h"

#include <cstdint>
#include <cstring>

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

// Where decoded bytes go: written into room made for them, or only counted,
// so that the text is allocated once at its size (a byte replaced by U+FFFD
// triples).
struct WritingSink {
  char* next;
  void append(std::string_view bytes) {
    constexpr size_t kShortRun = 16;  // between escapes: a call to memcpy costs more
    if (bytes.size() <= kShortRun) {
      for (char c : bytes) *next++ = c;
      return;
    }
    std::memcpy(next, bytes.data(), bytes.size());
    next += bytes.size();
  }
  void append(char c) { *next++ = c; }
  void appendScalar(char32_t cp) { next += writeUtf8(cp, next); }
  void appendReplacement() {
    std::memcpy(next, replacementCharacter.data(), replacementCharacter.size());
    next += replacementCharacter.size();
  }
};

struct CountingSink {
  size_t size = 0;
  void append(std::string_view bytes) { size += bytes.size(); }
  void append(char) { ++size; }
  void appendScalar(char32_t cp) { size += utf8Length(cp); }
  void appendReplacement() { size += replacementCharacter.size(); }
};

// Resolves the \u escape at `i` (and the low half of a pair right after it);
// returns the index after what was used.
template <class Sink>
size_t appendUnicodeEscape(Sink& out, std::string_view body, size_t i) {
  char32_t cp = hexValue(body.substr(i + 2, 4));
  i += 6;
  if (!isHighSurrogate(cp) && !isLowSurrogate(cp)) {
    out.appendScalar(cp);
    return i;
  }
  if (isHighSurrogate(cp) && body.substr(i, 2) == "\\u" && body.size() >= i + 6) {
    char32_t low = hexValue(body.substr(i + 2, 4));
    if (isLowSurrogate(low)) {
      out.appendScalar(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return i + 6;
    }
  }
  out.appendReplacement();  // what follows is read on its own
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

template <class Sink>
void decodeInto(Sink& out, std::string_view body) {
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
        out.append(simpleEscape(body[i + 1]));
        i += 2;
      }
      continue;
    }
    // From 0x80 up, byte after byte: a well-formed sequence stays, any other byte is U+FFFD.
    do {
      auto c = static_cast<unsigned char>(body[i]);
      if (c < 0xC2 || c > 0xF4) {  // a continuation byte, or one that leads nothing
        out.appendReplacement();
        ++i;
        continue;
      }
      size_t length = wellFormedLength(body.substr(i));
      if (length == 0) {
        out.appendReplacement();
        ++i;
      } else {
        out.append(body.substr(i, length));
        i += length;
      }
    } while (i < body.size() && static_cast<unsigned char>(body[i]) >= 0x80);
  }
}

bool isAscii(std::string_view bytes) {
  constexpr uint64_t kHighBits = 0x8080808080808080;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= bytes.size(); i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & kHighBits) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string decodeJsonText(std::string_view body) {
  // Escapes only shrink, so ASCII needs no count first: the room is trimmed after.
  size_t size = body.size();
  if (!isAscii(body)) {
    CountingSink counted;
    decodeInto(counted, body);
    size = counted.size;
  }
  std::string out(size, '\0');
  WritingSink sink{out.data()};
  decodeInto(sink, body);
  out.resize(static_cast<size_t>(sink.next - out.data()));
  return out;
}
