#pragma once
// A push scanner for one JSON value. Each byte steps a state that says what has
// just been read; open objects and arrays sit on an explicit stack of one byte
// each, at most `maxDepth` deep ("exceeded max depth"). Every byte is judged as it arrives, and
// scanning says exactly where the first value ends.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// JSON's whitespace, exactly: a form feed, a NUL or a byte-order mark is none.
inline bool isJsonSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

enum class ScanStep : uint8_t {
  proceed,      // the byte belongs to the value, which goes on
  endedBefore,  // a top-level scalar was complete before this byte; the byte is not part of it
  endedWith,    // this closing bracket completes the value
  failed,       // this byte is a syntax error; failureContext() says where it stood
};

class Scanner {
 public:
  explicit Scanner(uint32_t maxDepth) : maxDepth_(maxDepth) {}
  uint32_t maxDepth() const { return maxDepth_; }

  // Steps bytes from `pos` on. Stops at the byte that ends the value or fails
  // (left at `pos`), or returns proceed with `pos` at the end of `bytes`.
  ScanStep scan(std::string_view bytes, size_t& pos);
  ScanStep step(unsigned char c);

  // The context phrase of the last failed step.
  const char* failureContext() const { return failure_; }

 private:
  enum class State : uint8_t {
    beginValue,         // a value must begin: at the top, after ':', after ',' in an array
    beginValueOrClose,  // after '[': a value or ']'
    beginKeyOrClose,    // after '{': a key or '}'
    beginKey,           // after ',' in an object
    afterValue,         // a value (or key) has ended; what may follow depends on the open bracket
    inString,
    inStringEscape,
    inHex1,
    inHex2,
    inHex3,
    inHex4,
    afterMinus,
    afterZero,  // a leading 0: no further digit belongs to the number
    inInteger,
    afterPoint,
    inFraction,
    afterE,
    afterExponentSign,
    inExponent,
    inT,
    inTr,
    inTru,
    inF,
    inFa,
    inFal,
    inFals,
    inN,
    inNu,
    inNul,
  };
  // What the innermost open bracket waits for.
  enum class Open : uint8_t { objectKey, objectValue, arrayElement };

  // The steps, inline: defined and used in scanner.cpp only, on every byte.
  inline ScanStep stepOne(unsigned char c);
  inline ScanStep beginValue(unsigned char c);
  inline ScanStep beginKey(unsigned char c);
  inline ScanStep afterValue(unsigned char c);
  inline ScanStep open(Open what, State next);
  inline ScanStep close();
  inline ScanStep literal(unsigned char c, char expected, State next, const char* context);
  inline ScanStep endNumber(unsigned char c);
  inline ScanStep fail(const char* context);

  std::vector<Open> open_;
  const char* failure_ = nullptr;
  uint32_t maxDepth_;
  State state_ = State::beginValue;
};
