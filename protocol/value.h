#pragma once
// A JSON value read generically: null, bool, number (a double), text, list
// or map (later equal key wins when filled). Destruction takes a tree apart with
// a work list, so a value nested 10000 deep is freed without deep recursion
// (unless memory runs out meanwhile); copying and comparing do recurse, so deep
// values are moved, not copied. The service maps requests without building
// Values; the client reads replies into them.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

struct Value {
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(ValueList list) : data(std::move(list)) {}
  Value(ValueMap map) : data(std::move(map)) {}
  // Out of line: inlined variant moves draw false -Wmaybe-uninitialized from g++ 12.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool isBool() const { return std::holds_alternative<bool>(data); }
  bool isString() const { return std::holds_alternative<std::string>(data); }
  bool isMap() const { return std::holds_alternative<ValueMap>(data); }

  bool asBool() const { return std::get<bool>(data); }
  const std::string& asString() const { return std::get<std::string>(data); }
  const ValueList& asList() const { return std::get<ValueList>(data); }
  ValueList& asList() { return std::get<ValueList>(data); }
  const ValueMap& asMap() const { return std::get<ValueMap>(data); }
  ValueMap& asMap() { return std::get<ValueMap>(data); }

  friend bool operator==(const Value&, const Value&) = default;

  std::variant<std::nullptr_t, bool, double, std::string, ValueList, ValueMap> data;
};

// The value under `key`, or nullptr when the map has no such key.
const Value* findKey(const ValueMap& map, std::string_view key);
