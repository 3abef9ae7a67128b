#pragma once
// Reads one request from a byte stream as it arrives. Each chunk is scanned at
// once, so a syntax error is reported at the offending byte and the value ends
// exactly where it ends; bytes after it are never looked at. Only the value's
// bytes are kept (not the whitespace before it) and mapped once it is complete.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/command.h"
#include "protocol/scanner.h"
#include "protocol/value.h"

enum class DecodeStep : uint8_t {
  needMore,  // the value goes on past this chunk
  done,      // the value is complete or has failed; take() tells which
};

class Decoder {
 public:
  // Objects and arrays nest at most `maxDepth` deep.
  explicit Decoder(uint32_t maxDepth) : scanner_(maxDepth) {}

  // Scans the chunk; used() then tells how many of its bytes belong to the
  // request (all of them while more is needed).
  DecodeStep feed(std::string_view chunk);
  // The stream has ended: "EOF" when nothing but whitespace came, "unexpected
  // EOF" inside a value, while a complete top-level scalar is accepted.
  DecodeStep finish();
  // The connection failed while reading; `text` becomes the outcome unless the
  // value was already complete or had failed.
  void failRead(std::string text);

  // The outcome after done: the mapped Command, or the failure text. Leaves the
  // decoder as new. Called before done, it first ends the stream as finish() does.
  Result<Command> take();

  size_t used() const { return used_; }
  // Bytes held for the value so far, for the caller's size limit.
  size_t bufferedBytes() const { return phase_ == Phase::failed ? 0 : bytes_.size(); }

 private:
  friend Result<Value> decodeValue(std::string_view json, uint32_t maxDepth);

  enum class Phase : uint8_t { idle, scanning, complete, failed };

  // The value's bytes, or the failure text.
  Result<std::string> takeOutcome();
  void complete();
  void fail(std::string text);

  Scanner scanner_;
  std::string bytes_;  // the value's bytes; once failed, the failure text
  size_t used_ = 0;
  Phase phase_ = Phase::idle;
};

// The first JSON value in `json`, mapped generically (numbers out of range are
// a mismatch), nested at most `maxDepth` deep. Used to read replies.
Result<Value> decodeValue(std::string_view json, uint32_t maxDepth);
