#pragma once
// The request for one invocation, in the service's JSON form: {"action":...}
// and, for create_user, "params" with "username", "password" and "is_admin".
// Texts are escaped by the protocol's own writer, so any name or password
// reaches the service as it was typed.

#include <string>
#include <string_view>

#include "client/arguments.h"

// The action's name on the wire, as in "get_users"; inv.verb names a request.
std::string_view actionName(Verb verb);

// `password` is used by create_user only. inv.verb is not Verb::help.
std::string encodeRequest(const Invocation& inv, std::string_view password);
