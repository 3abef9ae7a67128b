#pragma once
// The request record: the action's name and what the action reads of "params".
// An absent or null "action" leaves Action empty. Only "create_user" reads
// params, and only the kinds of three of its entries, so Params holds just
// those, and only for that action: for any other it stays empty, as it does
// when "params" is absent or null.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

enum class ValueKind : uint8_t { null, boolean, number, string, array, object };

// The longest action name ("get_samba_status"): an action that cannot decode
// to this few bytes matches no name and is not decoded.
inline constexpr size_t kLongestActionName = 16;

// The kind of each entry create_user checks, when present; never its value,
// so an entry costs nothing however large it was.
struct CreateUserParams {
  std::optional<ValueKind> username;
  std::optional<ValueKind> password;
  std::optional<ValueKind> isAdmin;  // "is_admin"

  friend bool operator==(const CreateUserParams&, const CreateUserParams&) = default;
};

struct Command {
  std::string Action;
  std::optional<CreateUserParams> Params;

  friend bool operator==(const Command&, const Command&) = default;
};
