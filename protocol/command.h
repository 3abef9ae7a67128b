#pragma once
// The request record: the action's name and what the action reads of "params".
// An absent or null "action" leaves Action empty. Only "create_user" reads
// params, and only three of its entries, so Params holds just those, and only
// for that action: for any other it stays empty, as it does when "params" is
// absent or null.

#include <cstdint>
#include <optional>
#include <string>

enum class ValueKind : uint8_t { null, boolean, number, string, array, object };

// One entry of "params" as create_user checks it: its kind always, and its
// value only where the kind is the one wanted (a text for the names, a truth
// for the flag), so a mistyped entry costs nothing however large it was.
struct Param {
  ValueKind kind = ValueKind::null;
  std::string text;
  bool truth = false;

  friend bool operator==(const Param&, const Param&) = default;
};

struct CreateUserParams {
  std::optional<Param> username;  // kept as text when a string
  std::optional<Param> password;  // kept as text when a string
  std::optional<Param> isAdmin;   // "is_admin", kept as truth when a boolean

  friend bool operator==(const CreateUserParams&, const CreateUserParams&) = default;
};

struct Command {
  std::string Action;
  std::optional<CreateUserParams> Params;

  friend bool operator==(const Command&, const Command&) = default;
};
