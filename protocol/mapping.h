#pragma once
// The second pass of reading: maps the bytes of one complete value, already
// checked against the grammar, into a Command or a generic Value. Type
// mismatches do not stop the mapping; the first one in text order becomes the
// failure "json: cannot unmarshal <kind> into <place> of type <type>".

#include <string_view>

#include "base/error.h"
#include "protocol/command.h"
#include "protocol/value.h"

Result<Command> mapCommand(std::string_view value);
Result<Value> mapValue(std::string_view value);
