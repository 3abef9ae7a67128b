/*
 * Passes chunks to the Scanner and gathers the value's bytes, moving phase_ from idle through
 * scanning to complete or failed. Once the phase is settled, further input, finish() and
 * failRead() leave the outcome alone until takeOutcome() hands out bytes_ and starts afresh.
 * Syntax is judged as bytes arrive; mapping to a Command or a Value waits for the whole text.
 */
#include "protocol/decoder.h"

#include <utility>

#include "protocol/mapping.h"
#include "protocol/syntax_error.h"

DecodeStep Decoder::feed(std::string_view chunk) {
  used_ = 0;
  if (phase_ == Phase::complete || phase_ == Phase::failed) return DecodeStep::done;
  size_t pos = 0;
  if (phase_ == Phase::idle) {
    while (pos < chunk.size() && isJsonSpace(static_cast<unsigned char>(chunk[pos]))) ++pos;
    if (pos == chunk.size()) {
      // Leading blanks count as used but are not stored, and the phase stays idle, which lets
      // finish() tell "EOF" from "unexpected EOF".
      used_ = pos;
      return DecodeStep::needMore;
    }
    phase_ = Phase::scanning;
  }
  const size_t start = pos;
  ScanStep step = scanner_.scan(chunk, pos);
  switch (step) {
    case ScanStep::proceed:
      bytes_.append(chunk.substr(start));
      used_ = chunk.size();
      return DecodeStep::needMore;
    // The byte at pos lies outside the value: "12x" stores "12" and uses 2. For endedWith the byte
    // at pos is the value's last, hence the + 1.
    case ScanStep::endedBefore:
      bytes_.append(chunk.substr(start, pos - start));
      used_ = pos;
      complete();
      return DecodeStep::done;
    case ScanStep::endedWith:
      bytes_.append(chunk.substr(start, pos + 1 - start));
      used_ = pos + 1;
      complete();
      return DecodeStep::done;
    case ScanStep::failed:
      used_ = pos + 1;
      // The text is built before fail() runs, since fail() replaces the scanner that holds the
      // context.
      fail(syntaxErrorText(static_cast<unsigned char>(chunk[pos]), scanner_.failureContext()));
      return DecodeStep::done;
  }
  return DecodeStep::done;
}

DecodeStep Decoder::finish() {
  used_ = 0;
  if (phase_ == Phase::idle) {
    fail("EOF");
  } else if (phase_ == Phase::scanning) {
    // A blank ends a top-level scalar; anything else still open ends too early.
    if (scanner_.step(' ') == ScanStep::endedBefore) {
      complete();
    } else {
      fail("unexpected EOF");
    }
  }
  return DecodeStep::done;
}

void Decoder::failRead(std::string text) {
  if (phase_ == Phase::idle || phase_ == Phase::scanning) fail(std::move(text));
}

Result<Command> Decoder::take() {
  Result<std::string> outcome = takeOutcome();
  if (!outcome.ok()) return failure<Command>(std::move(outcome.err));
  return mapCommand(outcome.value);
}

Result<std::string> Decoder::takeOutcome() {
  finish();
  Decoder spent = std::exchange(*this, Decoder(scanner_.maxDepth()));
  if (spent.phase_ == Phase::failed) return failure<std::string>(Error{std::move(spent.bytes_)});
  return success(std::move(spent.bytes_));
}

void Decoder::complete() {
  phase_ = Phase::complete;
  scanner_ = Scanner(scanner_.maxDepth());  // the bracket stack is no longer needed
}

void Decoder::fail(std::string text) {
  phase_ = Phase::failed;
  scanner_ = Scanner(scanner_.maxDepth());
  bytes_ = std::move(text);  // frees the value's bytes
}

Result<Value> decodeValue(std::string_view json, uint32_t maxDepth) {
  Decoder decoder(maxDepth);
  // The step can be ignored because takeOutcome() ends the stream itself.
  decoder.feed(json);
  Result<std::string> outcome = decoder.takeOutcome();
  if (!outcome.ok()) return failure<Value>(std::move(outcome.err));
  return mapValue(outcome.value);
}
