/*
 * Checks interpretReply by tables: each row pairs the reply bytes and the raw flag with the
 * expected text for both streams and the exit status. One table holds well-formed replies, one the
 * raw mode and one the replies that must be refused. The replies are written out as literals, so
 * the tests depend on no encoder.
 */
#include "client/reply.h"

#include <gtest/gtest.h>

namespace {

// The rows are brace lists without field names, so their values follow the order of these fields.
struct Row {
  // JSON escapes sit under those of C++: \\n in a literal is a backslash and an n in the reply,
  // and becomes a line feed in out, while a plain \n at the end is the reply's own line feed.
  std::string reply;
  bool raw;
  std::string out;
  std::string err;
  int status;
};

// EXPECT rather than ASSERT lets a bad row show all its differences and the later rows still run.
// The action is fixed, so an expected error line starts with "usermgmtctl: get_users: ".
void check(const Row& row) {
  ReplyOutcome got = interpretReply(row.reply, row.raw, "get_users");
  EXPECT_EQ(got.out, row.out) << row.reply;
  EXPECT_EQ(got.err, row.err) << row.reply;
  EXPECT_EQ(got.exitStatus, row.status) << row.reply;
}

TEST(InterpretReply, PrintsDataUnchangedOrTheErrorText) {
  const Row rows[] = {
      {"{\"success\":true,\"data\":\"alice:x:1000:1000::/home/alice:/bin/bash\\n\"}\n", false,
       "alice:x:1000:1000::/home/alice:/bin/bash\n", "", exitSuccess},
      // No line feed is added to a text without one; null and "" print nothing.
      {"{\"success\":true,\"data\":\"no end\"}\n", false, "no end", "", exitSuccess},
      {"{\"success\":true,\"data\":null}\n", false, "", "", exitSuccess},
      {"{\"success\":true,\"data\":\"\"}\n", false, "", "", exitSuccess},
      // Escapes are undone: the bytes the host program wrote come out.
      {"{\"success\":true,\"data\":\"a\\u003cb\\u003e\\u0026c\\t\\u0001\\ufffd\"}\n", false,
       "a<b>&c\t\x01\xEF\xBF\xBD", "", exitSuccess},
      {"{\"success\":false,\"data\":null,\"error\":\"exit status 1\"}\n", false, "",
       "usermgmtctl: get_users: exit status 1\n", exitFailure},
      {"{\"success\":false,\"data\":null,\"error\":\"exec: \\\"smbstatus\\\": executable file not "
       "found in $PATH\"}\n",
       false, "",
       "usermgmtctl: get_users: exec: \"smbstatus\": executable file not found in $PATH\n",
       exitFailure},
      // The unknown-action reply carries no error text.
      {"{\"success\":false,\"data\":null}\n", false, "", "usermgmtctl: get_users: request failed\n",
       exitFailure},
      {"{\"success\":false,\"data\":null,\"error\":\"\"}\n", false, "",
       "usermgmtctl: get_users: request failed\n", exitFailure},
      // The end of the stream may come without the line feed.
      {"{\"success\":true,\"data\":\"x\"}", false, "x", "", exitSuccess},
  };
  for (const Row& row : rows) check(row);
}

// A failure reply leaves err empty here, because the printed bytes already hold its error, yet the
// status stays 1.
TEST(InterpretReply, RawModePrintsTheReplyBytesAndStillExitsBySuccess) {
  const Row rows[] = {
      {"{\"success\":true,\"data\":\"a\\u003cb\\n\"}\n", true,
       "{\"success\":true,\"data\":\"a\\u003cb\\n\"}\n", "", exitSuccess},
      {"{\"success\":false,\"data\":null,\"error\":\"EOF\"}\n", true,
       "{\"success\":false,\"data\":null,\"error\":\"EOF\"}\n", "", exitFailure},
      {"{\"success\":false,\"data\":null}\n", true, "{\"success\":false,\"data\":null}\n", "",
       exitFailure},
      // Not the service's reply: printed all the same, and said so.
      {"oops\n", true, "oops\n",
       "usermgmtctl: get_users: not a usermgmtd reply: invalid character 'o' looking for beginning "
       "of value\n",
       exitBadReply},
  };
  for (const Row& row : rows) check(row);
}

// The rows run from text that is not JSON, through a reply cut off inside a string, to JSON of the
// wrong shape. The text "true" does not count as a flag, and out stays empty throughout.
TEST(InterpretReply, RefusesWhatIsNotTheServicesReply) {
  const Row rows[] = {
      {"oops", false, "",
       "usermgmtctl: get_users: not a usermgmtd reply: invalid character 'o' looking for beginning "
       "of value\n",
       exitBadReply},
      {"{\"success\":true,\"data\":\"cut", false, "",
       "usermgmtctl: get_users: not a usermgmtd reply: unexpected EOF\n", exitBadReply},
      {"[true]\n", false, "", "usermgmtctl: get_users: not a usermgmtd reply: not a JSON object\n",
       exitBadReply},
      {"{\"data\":\"x\"}\n", false, "",
       "usermgmtctl: get_users: not a usermgmtd reply: no \"success\" flag\n", exitBadReply},
      {"{\"success\":\"true\"}\n", false, "",
       "usermgmtctl: get_users: not a usermgmtd reply: no \"success\" flag\n", exitBadReply},
      {"{\"success\":true,\"data\":5}\n", false, "",
       "usermgmtctl: get_users: not a usermgmtd reply: \"data\" is neither text nor null\n",
       exitBadReply},
  };
  for (const Row& row : rows) check(row);
}

}  // namespace
