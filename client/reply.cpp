#include "client/reply.h"

#include "protocol/decoder.h"
#include "protocol/value.h"

namespace {

// A reply nests one object; the service's own bound for requests is ample.
constexpr uint32_t kMaxReplyNesting = 10000;

struct Reading {
  ReplyOutcome outcome;
  bool understood = true;  // false: no {"success":...} object, not the service's reply
};

Reading failed(std::string_view action, const std::string& text) {
  return {{"", "usermgmtctl: " + std::string(action) + ": " + text + "\n", exitFailure}};
}

Reading badReply(std::string_view action, std::string_view why) {
  Reading reading = failed(action, "not a usermgmtd reply: " + std::string(why));
  reading.outcome.exitStatus = exitBadReply;
  reading.understood = false;
  return reading;
}

Reading fromValue(const Value& reply, std::string_view action) {
  if (!reply.isMap()) return badReply(action, "not a JSON object");
  const Value* succeeded = findKey(reply.asMap(), "success");
  if (succeeded == nullptr || !succeeded->isBool()) return badReply(action, "no \"success\" flag");
  if (!succeeded->asBool()) {
    const Value* error = findKey(reply.asMap(), "error");
    // A missing, empty or non-text error is still a failure and gets the fixed text below.
    if (error != nullptr && error->isString() && !error->asString().empty()) {
      return failed(action, error->asString());
    }
    return failed(action, "request failed");
  }
  const Value* data = findKey(reply.asMap(), "data");
  // A success without any data member is read like null: nothing printed, status 0.
  if (data == nullptr || data->isNull()) return {{"", "", exitSuccess}};
  if (!data->isString()) return badReply(action, "\"data\" is neither text nor null");
  return {{data->asString(), "", exitSuccess}};
}

}  // namespace

ReplyOutcome interpretReply(std::string_view reply, bool raw, std::string_view action) {
  Result<Value> parsed = decodeValue(reply, kMaxReplyNesting);
  Reading reading =
      parsed.ok() ? fromValue(parsed.value, action) : badReply(action, parsed.err.text);
  if (raw) {
    reading.outcome.out = std::string(reply);
    // The reply shows its own error; only one that is not the service's needs a word.
    if (reading.understood) reading.outcome.err.clear();
  }
  return reading.outcome;
}
