#pragma once
// The second pass of reading: maps the bytes of one complete value, already
// checked against the grammar, into a Command or a generic Value. The first
// type mismatch in text order becomes the failure "json: cannot unmarshal
// <kind> into <place> of type <type>". mapCommand builds nothing of "params"
// but what create_user reads (see command.h), so its memory stays within the
// request's own bytes whatever their shape.

#include <string_view>

#include "base/error.h"
#include "protocol/command.h"
#include "protocol/value.h"

Result<Command> mapCommand(std::string_view value);
Result<Value> mapValue(std::string_view value);
