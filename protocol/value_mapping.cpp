#include <utility>
#include <vector>

#include "protocol/json_text.h"
#include "protocol/mapping.h"
#include "protocol/number.h"
#include "protocol/token_cursor.h"

namespace {

constexpr std::string_view valueNumberPlace = " into value of type float64";

// An object or array under construction, with the key its next member goes under.
struct OpenValue {
  Value value;
  std::string key;
};

void addMember(OpenValue& parent, Value child) {
  if (parent.value.isMap()) {
    parent.value.asMap().insert_or_assign(std::move(parent.key), std::move(child));
  } else {
    parent.value.asList().push_back(std::move(child));
  }
}

// A number beyond range leaves null in its place; the first one is the failure.
Value scalarValue(TokenCursor& cur, Error& mismatch) {
  char c = cur.peek();
  if (c == '"') return Value(decodeJsonText(cur.stringBody()));
  std::string_view token = cur.scalar();
  if (c == 't') return Value(true);
  if (c == 'f') return Value(false);
  if (c == 'n') return Value();
  if (auto number = numberValue(token)) return Value(*number);
  if (!mismatch) mismatch = mismatchError("number " + std::string(token), valueNumberPlace);
  return Value();
}

// Builds any value with an explicit stack, so depth costs heap, not thread stack.
Value buildValue(TokenCursor& cur, Error& mismatch) {
  std::vector<OpenValue> stack;
  while (true) {
    char c = cur.peek();
    Value done;
    bool closed = false;
    if (c == '{' || c == '[') {
      ++cur.pos;
      stack.push_back({c == '{' ? Value(ValueMap{}) : Value(ValueList{}), {}});
      char after = cur.peek();
      if (after == '}' || after == ']') {
        ++cur.pos;
        closed = true;
      } else if (c == '{') {
        stack.back().key = decodeJsonText(cur.stringBody());
        cur.next();  // ':'
        continue;
      } else {
        continue;
      }
    } else {
      done = scalarValue(cur, mismatch);
    }
    // Attach finished values to their parents; each closing bracket finishes one more.
    while (true) {
      if (closed) {
        done = std::move(stack.back().value);
        stack.pop_back();
      }
      if (stack.empty()) return done;
      addMember(stack.back(), std::exchange(done, Value{}));
      char separator = cur.next();
      if (separator == ',') break;
      closed = true;  // '}' or ']'
    }
    if (stack.back().value.isMap()) {
      stack.back().key = decodeJsonText(cur.stringBody());
      cur.next();  // ':'
    }
  }
}

}  // namespace

Result<Value> mapValue(std::string_view value) {
  TokenCursor cur{value};
  Error mismatch;
  Result<Value> result;
  result.value = buildValue(cur, mismatch);
  if (mismatch) result = failure<Value>(std::move(mismatch));
  return result;
}
