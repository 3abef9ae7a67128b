#include "protocol/scanner.h"

namespace {

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A byte that stays inside a text without changing the state.
bool isPlainStringByte(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\';
}

}  // namespace

// Forced inline into scan(): a call per byte would cost as much as the step itself.
[[gnu::always_inline]] ScanStep Scanner::stepOne(unsigned char c) {
  switch (state_) {
    case State::beginValue:
      return beginValue(c);
    // Entered only right after '['. After a comma the state is beginValue instead, which is why
    // "[]" passes but "[1,]" fails at the bracket.
    case State::beginValueOrClose:
      if (isJsonSpace(c)) return ScanStep::proceed;
      if (c == ']') return close();
      return beginValue(c);
    case State::beginKeyOrClose:
      if (isJsonSpace(c)) return ScanStep::proceed;
      if (c == '}') return close();
      return beginKey(c);
    case State::beginKey:
      return beginKey(c);
    case State::afterValue:
      return afterValue(c);

    // Keys and text values share this state; the top of open_ tells them apart once the closing
    // quotation mark is read. Bytes from 0x80 up pass as they are, so UTF-8 is not judged here.
    case State::inString:
      if (c == '"') {
        state_ = State::afterValue;
      } else if (c == '\\') {
        state_ = State::inStringEscape;
      } else if (c < 0x20) {
        return fail("in string literal");
      }
      return ScanStep::proceed;
    case State::inStringEscape:
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          state_ = State::inString;
          return ScanStep::proceed;
        case 'u':
          state_ = State::inHex1;
          return ScanStep::proceed;
      }
      return fail("in string escape code");
    case State::inHex1:
    case State::inHex2:
    case State::inHex3:
    case State::inHex4:
      if (!isHex(c)) return fail("in \\u hexadecimal character escape");
      state_ = state_ == State::inHex4 ? State::inString
                                       : static_cast<State>(static_cast<uint8_t>(state_) + 1);
      return ScanStep::proceed;

    case State::afterMinus:
      if (c == '0') {
        state_ = State::afterZero;
      } else if (c >= '1' && c <= '9') {
        state_ = State::inInteger;
      } else {
        return fail("in numeric literal");
      }
      return ScanStep::proceed;
    // A digit stays in the integer; any other byte is treated as after a leading zero. Since
    // afterZero takes no digit, "[01]" fails at the 1 with "after array element".
    case State::inInteger:
      if (isDigit(c)) return ScanStep::proceed;
      [[fallthrough]];
    case State::afterZero:
      if (c == '.') {
        state_ = State::afterPoint;
      } else if (c == 'e' || c == 'E') {
        state_ = State::afterE;
      } else {
        return endNumber(c);
      }
      return ScanStep::proceed;
    case State::afterPoint:
      if (!isDigit(c)) return fail("after decimal point in numeric literal");
      state_ = State::inFraction;
      return ScanStep::proceed;
    case State::inFraction:
      if (isDigit(c)) return ScanStep::proceed;
      if (c != 'e' && c != 'E') return endNumber(c);
      state_ = State::afterE;
      return ScanStep::proceed;
    // The sign is optional, but a digit must follow with or without it: "1e5" and "1e+5" pass,
    // while "1e+]" fails at the bracket.
    case State::afterE:
      if (c == '+' || c == '-') {
        state_ = State::afterExponentSign;
        return ScanStep::proceed;
      }
      [[fallthrough]];
    case State::afterExponentSign:
      if (!isDigit(c)) return fail("in exponent of numeric literal");
      state_ = State::inExponent;
      return ScanStep::proceed;
    case State::inExponent:
      if (isDigit(c)) return ScanStep::proceed;
      return endNumber(c);

    case State::inT:
      return literal(c, 'r', State::inTr, "in literal true (expecting 'r')");
    case State::inTr:
      return literal(c, 'u', State::inTru, "in literal true (expecting 'u')");
    case State::inTru:
      return literal(c, 'e', State::afterValue, "in literal true (expecting 'e')");
    case State::inF:
      return literal(c, 'a', State::inFa, "in literal false (expecting 'a')");
    case State::inFa:
      return literal(c, 'l', State::inFal, "in literal false (expecting 'l')");
    case State::inFal:
      return literal(c, 's', State::inFals, "in literal false (expecting 's')");
    case State::inFals:
      return literal(c, 'e', State::afterValue, "in literal false (expecting 'e')");
    case State::inN:
      return literal(c, 'u', State::inNu, "in literal null (expecting 'u')");
    case State::inNu:
      return literal(c, 'l', State::inNul, "in literal null (expecting 'l')");
    // Leaves the switch for the return below it, which expects the last letter of null.
    case State::inNul:
      break;
  }
  return literal(c, 'l', State::afterValue, "in literal null (expecting 'l')");
}

ScanStep Scanner::beginValue(unsigned char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      return ScanStep::proceed;
    case '{':
      return open(Open::objectKey, State::beginKeyOrClose);
    case '[':
      return open(Open::arrayElement, State::beginValueOrClose);
    case '"':
      state_ = State::inString;
      return ScanStep::proceed;
    case '-':
      state_ = State::afterMinus;
      return ScanStep::proceed;
    case '0':
      state_ = State::afterZero;
      return ScanStep::proceed;
    case 't':
      state_ = State::inT;
      return ScanStep::proceed;
    case 'f':
      state_ = State::inF;
      return ScanStep::proceed;
    case 'n':
      state_ = State::inN;
      return ScanStep::proceed;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::inInteger;
    return ScanStep::proceed;
  }
  return fail("looking for beginning of value");
}

ScanStep Scanner::beginKey(unsigned char c) {
  if (isJsonSpace(c)) return ScanStep::proceed;
  if (c != '"') return fail("looking for beginning of object key string");
  state_ = State::inString;
  return ScanStep::proceed;
}

ScanStep Scanner::afterValue(unsigned char c) {
  // A top-level value ends before the next byte, whatever that byte is.
  if (open_.empty()) return ScanStep::endedBefore;
  if (isJsonSpace(c)) return ScanStep::proceed;
  // A reference, because an open object keeps one stack entry that is switched in place. In
  // {"a":1,"b":2} it goes from objectKey to objectValue at each ':' and back at the ',', so only
  // brackets change the depth.
  Open& innermost = open_.back();
  if (innermost == Open::objectKey) {
    if (c != ':') return fail("after object key");
    innermost = Open::objectValue;
    state_ = State::beginValue;
  } else if (innermost == Open::objectValue) {
    if (c == '}') return close();
    if (c != ',') return fail("after object key:value pair");
    innermost = Open::objectKey;
    state_ = State::beginKey;
  } else {
    if (c == ']') return close();
    if (c != ',') return fail("after array element");
    state_ = State::beginValue;
  }
  return ScanStep::proceed;
}

ScanStep Scanner::open(Open what, State next) {
  if (open_.size() == maxDepth_) return fail("exceeded max depth");
  open_.push_back(what);
  state_ = next;
  return ScanStep::proceed;
}

// The stack must not be empty here: callers get this far only with a bracket open. The closed
// object or array is itself a finished value, so its parent's entry, now on top, decides what may
// follow.
ScanStep Scanner::close() {
  open_.pop_back();
  state_ = State::afterValue;
  return open_.empty() ? ScanStep::endedWith : ScanStep::proceed;
}

ScanStep Scanner::literal(unsigned char c, char expected, State next, const char* context) {
  if (c != static_cast<unsigned char>(expected)) return fail(context);
  state_ = next;
  return ScanStep::proceed;
}

// A number ends at the first byte that cannot continue it; that byte is then
// judged where it stands, after a complete value.
ScanStep Scanner::endNumber(unsigned char c) {
  // Must come before the call, since afterValue may move state_ on. In "[12,3]" the comma ends 12
  // and sets beginValue in the same step.
  state_ = State::afterValue;
  return afterValue(c);
}

// Keeps only the pointer, which stays valid because each context passed in is a string literal.
ScanStep Scanner::fail(const char* context) {
  failure_ = context;
  return ScanStep::failed;
}

// A proceed at the end of the bytes does not say whether a top-level number is complete: "12"
// could still go on. A whitespace byte after it settles the matter with endedBefore.
ScanStep Scanner::scan(std::string_view bytes, size_t& pos) {
  const size_t size = bytes.size();
  while (pos < size) {
    // Texts make up most of a request; run through their plain bytes without stepping.
    if (state_ == State::inString) {
      while (pos < size && isPlainStringByte(static_cast<unsigned char>(bytes[pos]))) ++pos;
      // The chunk ended inside the text; state_ is kept, so the next call goes on from there.
      if (pos == size) break;
    }
    // Numbers: run through their digits the same way.
    if (state_ == State::inInteger || state_ == State::inFraction || state_ == State::inExponent) {
      while (pos < size && isDigit(static_cast<unsigned char>(bytes[pos]))) ++pos;
      if (pos == size) break;
    }
    ScanStep s = stepOne(static_cast<unsigned char>(bytes[pos]));
    // Returns before pos moves. After endedWith the closing bracket at pos still belongs to the
    // value; after endedBefore the byte at pos does not.
    if (s != ScanStep::proceed) return s;
    ++pos;
  }
  return ScanStep::proceed;
}

ScanStep Scanner::step(unsigned char c) {
  return stepOne(c);
}
