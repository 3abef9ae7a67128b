#pragma once
// Turns a Response into the exact bytes of the reply: one compact JSON object,
// members in the order success, data, error, and one final line feed. The whole
// reply is built in memory so the handler can send it with a single write.

#include <string>
#include <string_view>

#include "protocol/response.h"

std::string encodeResponse(const Response& response);

// Appends `text` as a JSON string: HTML-sensitive characters, U+2028/U+2029 and
// control bytes escaped, each byte that begins no well-formed UTF-8 sequence
// written as \ufffd. The output is always valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);
