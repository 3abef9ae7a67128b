#pragma once
// What usermgmtctl prints for a reply and the status it exits with. Success:
// "data" as it is (a text unchanged, null nothing), status 0. A failure reply:
// "usermgmtctl: <action>: <error>" on standard error, status 1. Anything else
// (not JSON, no "success" flag, a "data" of another kind) is not the service's
// reply: "usermgmtctl: <action>: not a usermgmtd reply: <why>", status 3. Raw
// mode prints the reply bytes exactly and still exits by "success".

#include <string>
#include <string_view>

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;   // the service answered with a failure
inline constexpr int exitUsage = 2;     // bad command line, or the service cannot be reached
inline constexpr int exitBadReply = 3;  // what answered is not the service's protocol

struct ReplyOutcome {
  std::string out;  // for standard output
  std::string err;  // for standard error, whole lines
  int exitStatus = exitFailure;
};

// `action` names the request in failure lines, as in "get_users".
ReplyOutcome interpretReply(std::string_view reply, bool raw, std::string_view action);
