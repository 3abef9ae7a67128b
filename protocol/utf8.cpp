#include "protocol/utf8.h"

size_t utf8Length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

size_t writeUtf8(char32_t cp, char* out) {
  size_t length = utf8Length(cp);
  if (length == 1) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  // The lead byte carries the length in its top bits; each later byte six bits.
  constexpr unsigned char kLeads[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (size_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>(kLeads[length] | cp);
  return length;
}
