#pragma once
// UTF-8 well-formedness in the Unicode standard's sense: no overlong form, no
// encoded surrogate, nothing above U+10FFFF. Shared by the writer (which escapes
// the bytes that fail it) and the reader (which replaces them with U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8_detail {

inline bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

}  // namespace utf8_detail

// Length of the well-formed sequence at the front of `bytes` (1 for ASCII), or 0
// when none begins there. `bytes` must not be empty. Inline: the writer calls it
// for every multi-byte character of a reply.
inline size_t wellFormedLength(std::string_view bytes) {
  using utf8_detail::inRange;
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  // The second byte's range depends on the lead byte; it is what rules out
  // overlong forms, surrogates and values above U+10FFFF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (inRange(lead, 0xE1, 0xEF)) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else if (inRange(lead, 0xF1, 0xF3)) {
    length = 4;
  } else {
    return 0;
  }
  if (bytes.size() < length || !inRange(at(1), low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!inRange(at(i), 0x80, 0xBF)) return 0;
  }
  return length;
}

// The UTF-8 form of the scalar value `cp` (not a surrogate, at most U+10FFFF):
// its length, and the form written to `out`, which has room for that many bytes.
size_t utf8Length(char32_t cp);
size_t writeUtf8(char32_t cp, char* out);

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
