#include "protocol/mapping.h"

#include <array>
#include <optional>

#include "protocol/json_text.h"
#include "protocol/token_cursor.h"

namespace {

// Where a mismatch is found and what was expected there; the tail of its text.
constexpr std::string_view requestPlace = " into value of type Command";
constexpr std::string_view actionPlace = " into Command field \"action\" of type string";
constexpr std::string_view paramsPlace = " into Command field \"params\" of type map";
constexpr std::string_view paramsNumberPlace = " into Command field \"params\" of type float64";

// The one action that reads params, and the entries it reads, in the order it checks them.
constexpr std::string_view kCreateUser = "create_user";
constexpr std::array<std::string_view, 3> kKeptEntries = {"username", "password", "is_admin"};
constexpr size_t kLongestKeptEntry = 8;
constexpr size_t kLongestField = 7;   // "params" with the long s, two bytes in UTF-8
constexpr size_t kLongestEscape = 6;  // "\u0061" gives one byte

// What the walk found: the action as a view into the request, nothing decoded
// until the final action is known; of the kept entries only their kinds.
struct Found {
  std::optional<std::string_view> action;  // the last text "action"'s undecoded body
  bool hasParams = false;
  std::array<std::optional<ValueKind>, kKeptEntries.size()> entries;
};

// Whether a string body could decode into a name of at most `longest` bytes.
bool couldBeName(std::string_view body, size_t longest) {
  return body.size() <= longest * kLongestEscape;
}

// A key as far as matching it against names of at most `longest` bytes goes. A
// key without escapes is its own text there: the bytes decoding would replace
// match no name. One too long to decode into such a name stays undecoded.
std::string_view keyText(std::string_view body, size_t longest, std::string& scratch) {
  if (body.find('\\') == std::string_view::npos || !couldBeName(body, longest)) {
    return body;
  }
  scratch = decodeJsonText(body);
  return scratch;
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

ValueKind valueKindOf(char first) {
  switch (first) {
    case '"':
      return ValueKind::string;
    case '{':
      return ValueKind::object;
    case '[':
      return ValueKind::array;
    case 't':
    case 'f':
      return ValueKind::boolean;
    case 'n':
      return ValueKind::null;
  }
  return ValueKind::number;
}

Error findAction(TokenCursor& cur, Found& found) {
  char c = cur.peek();
  if (c == '"') {
    found.action = cur.stringBody();
  } else if (c == 'n') {
    cur.scalar();  // null keeps an earlier action
  } else {
    return mismatchError(kindOf(c), actionPlace);
  }
  return {};
}

// Every value is walked for numbers beyond range, the one mismatch inside a
// map of any values; only the kept entries are noted. A later "params" object
// adds its entries to those of an earlier one; null removes them all.
Error findParams(TokenCursor& cur, Found& found, std::string& scratch) {
  char c = cur.peek();
  if (c == 'n') {
    cur.scalar();
    found.hasParams = false;
    found.entries = {};
    return {};
  }
  if (c != '{') return mismatchError(kindOf(c), paramsPlace);
  found.hasParams = true;
  ++cur.pos;
  if (cur.peek() == '}') {
    ++cur.pos;
    return {};
  }
  do {
    std::string_view key = keyText(cur.stringBody(), kLongestKeptEntry, scratch);
    cur.next();  // ':'
    const ValueKind kind = valueKindOf(cur.peek());
    if (std::string_view beyond = cur.skipToNumberBeyondRange(); !beyond.empty()) {
      return mismatchError("number " + std::string(beyond), paramsNumberPlace);
    }
    for (size_t i = 0; i < kKeptEntries.size(); ++i) {
      if (key == kKeptEntries[i]) found.entries[i] = kind;
    }
  } while (cur.next() == ',');
  return {};
}

Command commandFrom(const Found& found) {
  Command cmd;
  // An action too long to decode into any name is left empty rather than held:
  // an empty action gets the same reply as an unknown one.
  if (found.action && couldBeName(*found.action, kLongestActionName)) {
    cmd.Action = decodeJsonText(*found.action);
  }
  if (cmd.Action != kCreateUser || !found.hasParams) return cmd;
  cmd.Params = CreateUserParams{found.entries[0], found.entries[1], found.entries[2]};
  return cmd;
}

}  // namespace

Result<Command> mapCommand(std::string_view value) {
  TokenCursor cur{value};
  char c = cur.peek();
  if (c == 'n') return success(Command{});
  if (c != '{') return failure<Command>(mismatchError(kindOf(c), requestPlace));
  Found found;
  std::string scratch;
  ++cur.pos;
  if (cur.peek() == '}') return success(Command{});
  do {
    std::string_view key = keyText(cur.stringBody(), kLongestField, scratch);
    cur.next();  // ':'
    Error mismatch;
    switch (fieldOf(key)) {
      case Field::action:
        mismatch = findAction(cur, found);
        break;
      case Field::params:
        mismatch = findParams(cur, found, scratch);
        break;
      case Field::other:
        cur.skipValue();  // checked for syntax only, never converted
        break;
    }
    // The first mismatch in text order is the outcome; nothing after it can change that.
    if (mismatch) return failure<Command>(std::move(mismatch));
  } while (cur.next() == ',');
  return success(commandFrom(found));
}
