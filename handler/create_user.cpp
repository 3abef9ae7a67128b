/*
 * Walks a table of parameters and answers with the first whose recorded kind is not the wanted
 * one.
 */
#include "handler/create_user.h"

#include <string>

namespace {

struct Parameter {
  const char* key;
  std::optional<ValueKind> CreateUserParams::*entry;
  ValueKind wanted;
  const char* expected;
};

// The order of the rows decides which parameter is named when several are wrong.
constexpr Parameter kParameters[] = {
    {"username", &CreateUserParams::username, ValueKind::string, "a string"},
    {"password", &CreateUserParams::password, ValueKind::string, "a string"},
    {"is_admin", &CreateUserParams::isAdmin, ValueKind::boolean, "a boolean"},
};

}  // namespace

Response createUser(const std::optional<CreateUserParams>& params) {
  Response result;
  for (const Parameter& parameter : kParameters) {
    const std::optional<ValueKind> kind =
        params ? (*params).*parameter.entry : std::optional<ValueKind>();
    // An empty optional equals no kind, so absent params and a missing entry both fail here.
    if (kind != parameter.wanted) {
      result.Error =
          std::string("parameter \"") + parameter.key + "\" must be " + parameter.expected;
      return result;
    }
  }
  result.Success = true;
  return result;
}
