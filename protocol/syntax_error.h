#pragma once
// The one builder of syntax-error texts: "invalid character '<byte>' <context>",
// the offending byte shown the way the peer expects (escapes for control bytes,
// \u00XX for C1 controls, NBSP and soft hyphen, Latin-1 for other high bytes).

#include <string>
#include <string_view>

std::string syntaxErrorText(unsigned char offending, std::string_view context);
