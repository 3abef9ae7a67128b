#pragma once
// UTF-8 well-formedness in the Unicode standard's sense: no overlong form, no
// encoded surrogate, nothing above U+10FFFF. Shared by the writer (which escapes
// the bytes that fail it) and the reader (which replaces them with U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>

// Length of the well-formed sequence at the front of `bytes` (1 for ASCII), or 0
// when none begins there. `bytes` must not be empty.
size_t wellFormedLength(std::string_view bytes);

// Appends the scalar value `cp` (not a surrogate, at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
