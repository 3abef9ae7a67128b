#include "handler/create_user.h"

#include <string>

namespace {

struct Parameter {
  const char* key;
  std::optional<Param> CreateUserParams::*entry;
  ValueKind wanted;
  const char* expected;
};

constexpr Parameter kParameters[] = {
    {"username", &CreateUserParams::username, ValueKind::string, "a string"},
    {"password", &CreateUserParams::password, ValueKind::string, "a string"},
    {"is_admin", &CreateUserParams::isAdmin, ValueKind::boolean, "a boolean"},
};

}  // namespace

Response createUser(const std::optional<CreateUserParams>& params) {
  Response result;
  for (const Parameter& parameter : kParameters) {
    const std::optional<Param>* value = params ? &((*params).*parameter.entry) : nullptr;
    if (value == nullptr || !*value || (*value)->kind != parameter.wanted) {
      result.Error =
          std::string("parameter \"") + parameter.key + "\" must be " + parameter.expected;
      return result;
    }
  }
  result.Success = true;
  return result;
}
