#pragma once
// Resolves the body of a JSON string (the bytes between its quotation marks,
// already checked against the grammar) into UTF-8 text: escapes resolved, a
// valid surrogate pair joined, any other surrogate escape and each byte that
// begins no well-formed UTF-8 sequence replaced by U+FFFD.

#include <string>
#include <string_view>

std::string decodeJsonText(std::string_view body);
