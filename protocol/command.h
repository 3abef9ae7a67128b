#pragma once
// The request record: the action's name and its optional parameter map.
// An absent or null "action" leaves Action empty; an absent or null "params"
// leaves Params without a map.

#include <optional>
#include <string>

#include "protocol/value.h"

struct Command {
  std::string Action;
  std::optional<ValueMap> Params;

  friend bool operator==(const Command&, const Command&) = default;
};
