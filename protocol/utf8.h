#pragma once
// UTF-8 well-formedness in the Unicode standard's sense: no overlong form, no
// encoded surrogate, nothing above U+10FFFF. Shared by the writer (which escapes
// the bytes that fail it) and the reader (which replaces them with U+FFFD).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8_detail {

// What a lead byte allows: the sequence's length (0: begins none) and the
// range of the second byte, which rules out overlong forms, surrogates and
// values above U+10FFFF.
struct Lead {
  uint8_t length;
  uint8_t low;
  uint8_t high;
};

inline constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> leads{};
  for (unsigned c = 0; c < 0x80; ++c) leads[c] = {1, 0, 0};
  for (unsigned c = 0xC2; c <= 0xDF; ++c) leads[c] = {2, 0x80, 0xBF};
  for (unsigned c = 0xE0; c <= 0xEF; ++c) leads[c] = {3, 0x80, 0xBF};
  leads[0xE0].low = 0xA0;
  leads[0xED].high = 0x9F;
  for (unsigned c = 0xF0; c <= 0xF4; ++c) leads[c] = {4, 0x80, 0xBF};
  leads[0xF0].low = 0x90;
  leads[0xF4].high = 0x8F;
  return leads;
}();

inline bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

}  // namespace utf8_detail

// Length of the well-formed sequence at the front of `bytes` (1 for ASCII), or 0
// when none begins there. `bytes` must not be empty. Inline: the writer calls it
// for every multi-byte character of a reply, the reader for every such byte.
inline size_t wellFormedLength(std::string_view bytes) {
  using utf8_detail::inRange;
  const utf8_detail::Lead& lead = utf8_detail::kLeads[static_cast<unsigned char>(bytes[0])];
  if (lead.length <= 1) return lead.length;
  if (bytes.size() < lead.length ||
      !inRange(static_cast<unsigned char>(bytes[1]), lead.low, lead.high)) {
    return 0;
  }
  for (size_t i = 2; i < lead.length; ++i) {
    if (!inRange(static_cast<unsigned char>(bytes[i]), 0x80, 0xBF)) return 0;
  }
  return lead.length;
}

// The UTF-8 form of the scalar value `cp` (not a surrogate, at most U+10FFFF):
// its length, and the form written to `out`, which has room for that many bytes.
size_t utf8Length(char32_t cp);
size_t writeUtf8(char32_t cp, char* out);

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
