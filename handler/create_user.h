#pragma once
// The "create_user" action: checks that "username" and "password" hold texts
// and "is_admin" a boolean, in that order, and reports success. It changes
// nothing on the host and keeps nothing of the values.

#include <optional>

#include "protocol/command.h"
#include "protocol/response.h"

// Success with no data, or a failure naming the first parameter that is
// missing or of another kind.
Response createUser(const std::optional<CreateUserParams>& params);
