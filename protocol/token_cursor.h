#pragma once
// Steps through the tokens of bytes that already passed the scanner, so nothing
// here re-checks the grammar. Shared by both mappings: the request's, which
// builds nothing it does not keep, and the generic one that builds Values.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

// "json: cannot unmarshal <kind><place>", the text of a type mismatch.
Error mismatchError(std::string_view kind, std::string_view place);

// The kind a value's first byte shows, as the mismatch texts name it.
std::string_view kindOf(char first);

struct TokenCursor {
  std::string_view in;
  size_t pos = 0;

  // The next byte after any whitespace, or '\0' at the end.
  char peek();
  char next() {
    char c = peek();
    ++pos;
    return c;
  }
  // At a string (after any whitespace): its body, and moves past its end.
  std::string_view stringBody();
  // At a number or literal: its bytes.
  std::string_view scalar();
  // At any value: moves past it, nested values included.
  void skipValue();
  // As skipValue, but stops at the first number beyond the largest double and
  // returns its literal; empty when there was none.
  std::string_view skipToNumberBeyondRange();

 private:
  std::string_view walkValue(bool checkNumbers);
};
