#pragma once
// Two lowercase hexadecimal digits of a byte, as both the reply's \u00XX
// escapes and the syntax errors' \xXX and \u00XX displays write them.

#include <string>

inline void appendHexByte(std::string& out, unsigned char c) {
  constexpr char digits[] = "0123456789abcdef";
  out += digits[c >> 4];
  out += digits[c & 0xF];
}
