#include "protocol/value.h"

#include <new>

namespace {

bool hasChildren(const Value& v) {
  if (const auto* list = std::get_if<ValueList>(&v.data)) return !list->empty();
  if (const auto* map = std::get_if<ValueMap>(&v.data)) return !map->empty();
  return false;
}

// Moves the children that have children of their own onto `pending` and drops
// the rest, leaving `v` without children.
void detachChildren(Value& v, std::vector<Value>& pending) {
  if (auto* list = std::get_if<ValueList>(&v.data)) {
    for (Value& child : *list) {
      if (hasChildren(child)) pending.push_back(std::move(child));
    }
    list->clear();
  } else if (auto* map = std::get_if<ValueMap>(&v.data)) {
    for (auto& entry : *map) {
      if (hasChildren(entry.second)) pending.push_back(std::move(entry.second));
    }
    map->clear();
  }
}

}  // namespace

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  if (!hasChildren(*this)) return;
  // A destructor must not throw: should the work list fail to grow, whatever it
  // and this value still hold is freed by plain recursion as they go.
  try {
    std::vector<Value> pending;
    detachChildren(*this, pending);
    while (!pending.empty()) {
      Value next = std::move(pending.back());
      pending.pop_back();
      detachChildren(next, pending);
    }
  } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): handled by the recursion
  }
}

const Value* findKey(const ValueMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}
