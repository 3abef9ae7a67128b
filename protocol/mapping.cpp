#include "protocol/mapping.h"

#include <utility>
#include <vector>

#include "protocol/json_text.h"
#include "protocol/number.h"
#include "protocol/scanner.h"

namespace {

// Where a mismatch is found and what was expected there; the tail of its text.
constexpr std::string_view requestPlace = " into value of type Command";
constexpr std::string_view actionPlace = " into Command field \"action\" of type string";
constexpr std::string_view paramsPlace = " into Command field \"params\" of type map";
constexpr std::string_view paramsNumberPlace = " into Command field \"params\" of type float64";
constexpr std::string_view valueNumberPlace = " into value of type float64";

// Keeps the first mismatch in text order.
struct Mismatches {
  Error first;

  void note(std::string_view kind, std::string_view place) {
    if (first) return;
    first.text = "json: cannot unmarshal ";
    first.text += kind;
    first.text += place;
  }
};

// Reads tokens from bytes that passed the scanner, so nothing here re-checks the grammar.
struct Cursor {
  std::string_view in;
  size_t pos = 0;

  char peek() {
    while (pos < in.size() && isJsonSpace(static_cast<unsigned char>(in[pos]))) ++pos;
    return pos < in.size() ? in[pos] : '\0';
  }
  char next() {
    char c = peek();
    ++pos;
    return c;
  }
  // At a string (after any whitespace): its body, and moves past its end.
  std::string_view stringBody() {
    peek();
    size_t start = ++pos;
    while (in[pos] != '"') pos += in[pos] == '\\' ? 2 : 1;
    return in.substr(start, pos++ - start);
  }
  // At a number or literal: its bytes.
  std::string_view scalar() {
    size_t start = pos;
    while (pos < in.size() && isScalarByte(in[pos])) ++pos;
    return in.substr(start, pos - start);
  }
  // At any value: moves past it, nested values included.
  void skipValue() {
    size_t depth = 0;
    do {
      char c = peek();
      if (c == '"') {
        stringBody();
      } else if (c == '{' || c == '[') {
        ++depth, ++pos;
      } else if (c == '}' || c == ']') {
        --depth, ++pos;
      } else if (c == ',' || c == ':') {
        ++pos;
      } else {
        scalar();
      }
    } while (depth > 0);
  }

  static bool isScalarByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
           c == 'E';
  }
};

std::string_view kindOf(char first) {
  switch (first) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
  }
  return "number";
}

Value scalarValue(Cursor& cur, Mismatches& mismatches, std::string_view numberPlace) {
  char c = cur.peek();
  if (c == '"') return Value(decodeJsonText(cur.stringBody()));
  std::string_view token = cur.scalar();
  if (c == 't') return Value(true);
  if (c == 'f') return Value(false);
  if (c == 'n') return Value();
  if (auto number = numberValue(token)) return Value(*number);
  // Out of range: the entry stays, holding null.
  mismatches.note("number " + std::string(token), numberPlace);
  return Value();
}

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

// Builds any value with an explicit stack, so depth costs heap, not thread stack.
Value buildValue(Cursor& cur, Mismatches& mismatches, std::string_view numberPlace) {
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
      done = scalarValue(cur, mismatches, numberPlace);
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

enum class Field { action, params, other };

// Unicode simple case folding, as far as it can make a key equal "action" or
// "params": ASCII letters in either case, and the long s (U+017F) as an s. No
// other character folds onto these letters. An exact match is one of these.
bool matchesFolded(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char expected : name) {
    if (i == key.size()) return false;
    if (expected == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
      continue;
    }
    char c = key[i++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected) return false;
  }
  return i == key.size();
}

Field fieldOf(std::string_view key) {
  if (matchesFolded(key, "action")) return Field::action;
  if (matchesFolded(key, "params")) return Field::params;
  return Field::other;
}

void mapAction(Cursor& cur, Command& cmd, Mismatches& mismatches) {
  char c = cur.peek();
  if (c == '"') {
    cmd.Action = decodeJsonText(cur.stringBody());
  } else if (c == 'n') {
    cur.scalar();
  } else {
    mismatches.note(kindOf(c), actionPlace);
    cur.skipValue();
  }
}

// A later "params" object adds its entries to the map an earlier one built; null removes it.
void mapParams(Cursor& cur, Command& cmd, Mismatches& mismatches) {
  char c = cur.peek();
  if (c == 'n') {
    cur.scalar();
    cmd.Params.reset();
  } else if (c != '{') {
    mismatches.note(kindOf(c), paramsPlace);
    cur.skipValue();
  } else if (!cmd.Params) {
    cmd.Params = std::move(buildValue(cur, mismatches, paramsNumberPlace).asMap());
  } else {
    ValueMap later = std::move(buildValue(cur, mismatches, paramsNumberPlace).asMap());
    while (!later.empty()) {
      auto entry = later.extract(later.begin());
      cmd.Params->insert_or_assign(std::move(entry.key()), std::move(entry.mapped()));
    }
  }
}

}  // namespace

Result<Command> mapCommand(std::string_view value) {
  Cursor cur{value};
  char c = cur.peek();
  if (c == 'n') return success(Command{});
  if (c != '{') {
    Mismatches whole;
    whole.note(kindOf(c), requestPlace);
    return failure<Command>(whole.first);
  }
  Command cmd;
  Mismatches mismatches;
  ++cur.pos;
  if (cur.peek() == '}') return success(std::move(cmd));
  do {
    std::string key = decodeJsonText(cur.stringBody());
    cur.next();  // ':'
    switch (fieldOf(key)) {
      case Field::action:
        mapAction(cur, cmd, mismatches);
        break;
      case Field::params:
        mapParams(cur, cmd, mismatches);
        break;
      case Field::other:
        cur.skipValue();  // checked for syntax only, never converted
        break;
    }
  } while (cur.next() == ',');
  if (mismatches.first) return failure<Command>(mismatches.first);
  return success(std::move(cmd));
}

Result<Value> mapValue(std::string_view value) {
  Cursor cur{value};
  Mismatches mismatches;
  Result<Value> result;
  result.value = buildValue(cur, mismatches, valueNumberPlace);
  if (mismatches.first) result = failure<Value>(mismatches.first);
  return result;
}
