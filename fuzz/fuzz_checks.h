#pragma once
// Checks shared by the fuzz targets, written independently of the code under
// test so that they do not repeat its mistakes.

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the run with a message; libFuzzer then saves the input.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// Strict UTF-8: decodes each sequence and rejects overlong forms, surrogates
// and values above U+10FFFF.
inline bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto lead = static_cast<unsigned char>(s[i]);
    size_t length = lead < 0x80         ? 1
                    : lead >> 5 == 0x6  ? 2
                    : lead >> 4 == 0xE  ? 3
                    : lead >> 3 == 0x1E ? 4
                                        : 0;
    if (length == 0 || i + length > s.size()) return false;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c >> 6 != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// A reply is valid UTF-8 with exactly one line feed, at its end.
inline void checkReply(std::string_view reply) {
  check(!reply.empty() && reply.back() == '\n', "reply ends with a line feed");
  check(reply.find('\n') == reply.size() - 1, "reply holds exactly one line feed");
  check(isValidUtf8(reply), "reply is valid UTF-8");
}
