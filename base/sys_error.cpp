/*
 * Builds error texts from errno values: numbers set apart come first, then the C library's
 * description with its first letter adjusted.
 */
#include "base/sys_error.h"

#include <cctype>
#include <cstring>

std::string describeErrno(int number) {
  if (number == 0 || number == 41 || number == 58 || number >= 134 || number < 0) {
    return "errno " + std::to_string(number);
  }
  // strerrordesc_np does not translate, so the texts stay the same in every locale.
  const char* text = strerrordesc_np(number);
  if (text == nullptr) {
    return "errno " + std::to_string(number);
  }
  std::string out(text);
  if (out.size() >= 2 && std::isupper(static_cast<unsigned char>(out[0])) &&
      std::islower(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error sysError(std::string_view op, int number) {
  return Error{std::string(op) + ": " + describeErrno(number)};
}
