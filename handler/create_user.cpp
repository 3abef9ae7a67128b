#include "handler/create_user.h"

#include <string>

namespace {

struct Parameter {
  const char* key;
  bool (Value::*holdsExpected)() const;
  const char* expected;
};

constexpr Parameter kParameters[] = {
    {"username", &Value::isString, "a string"},
    {"password", &Value::isString, "a string"},
    {"is_admin", &Value::isBool, "a boolean"},
};

}  // namespace

Response createUser(const std::optional<ValueMap>& params) {
  Response result;
  for (const Parameter& parameter : kParameters) {
    const Value* value = params ? findKey(*params, parameter.key) : nullptr;
    if (value == nullptr || !(value->*parameter.holdsExpected)()) {
      result.Error =
          std::string("parameter \"") + parameter.key + "\" must be " + parameter.expected;
      return result;
    }
  }
  result.Success = true;
  return result;
}
