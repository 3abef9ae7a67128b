// The exchange on one connection, byte for byte: the reply to each kind of request, the end of
// stream, a peer that keeps its side open, and what comes after the first request.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/harness.h"

namespace e2e {
namespace {

// Sends requests to one running service over its Unix socket and compares what comes back, mostly
// byte for byte. The fixture starts that service once for the whole suite, and its tests share it,
// so a request that broke the service would show in the tests after it as well. Most cases are
// tables of request and expected reply passed through ask(). The last two tests work on the socket
// directly, because they depend on when bytes are sent and when the connection ends.
const std::string kCreated = "{\"success\":true,\"data\":null}\n";

class Replies : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. release() gives up the smart pointer's
  // ownership, so the static raw pointer owns the service until TearDownTestSuite deletes it. A
  // failed start leaves svc_ null, which SetUp then reports.
  static void SetUpTestSuite() {
    dir_ = new FixtureDir();
    dir_->linkHost({"rm", "chmod"});
    ServiceOptions opts;
    opts.env = {"PATH=" + dir_->path()};
    svc_ = startServing(opts).release();
  }
  static void TearDownTestSuite() {
    // The service goes first, since its PATH names the fixture directory. Deleting a null svc_
    // after a failed start does nothing.
    delete svc_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps the test body from running, so the tests and ask() may
  // dereference svc_ without a check of their own.
  void SetUp() override { ASSERT_NE(svc_, nullptr); }
  // By default the sending side is closed after the request, which is what lets a request cut
  // short be answered with "EOF" or "unexpected EOF". Tests of a peer that stays connected pass
  // keepOpen instead.
  static std::string ask(std::string_view request, Ending ending = Ending::shutdownWrite) {
    return roundTrip(svc_->socketPath(), request, ending);
  }

  static FixtureDir* dir_;
  static Service* svc_;
};

FixtureDir* Replies::dir_ = nullptr;
Service* Replies::svc_ = nullptr;

struct ExactCase {
  std::string request;
  std::string reply;
};

TEST_F(Replies, ExactRepliesToWholeRequests) {
  // The error names one byte, not the whole mark: 0xEF is shown as the character U+00EF, which in
  // UTF-8 is the two bytes C3 AF expected below.
  const std::string bom = "\xEF\xBB\xBF";
  // The top-level keys match in any letter case ("ACTION", "Params"), but the action's value must
  // match exactly, so "GET_USERS" and "get_users " with its trailing space are unknown. A missing,
  // null or empty action gets the same reply as an unknown one.
  const std::vector<ExactCase> cases = {
      {R"({"action":"nothing"})", std::string(kUnknownActionReply)},
      {"{}", std::string(kUnknownActionReply)},
      {"null", std::string(kUnknownActionReply)},
      {R"({"action":null})", std::string(kUnknownActionReply)},
      {R"({"action":""})", std::string(kUnknownActionReply)},
      {R"({"action":"GET_USERS"})", std::string(kUnknownActionReply)},
      {R"({"action":"get-users"})", std::string(kUnknownActionReply)},
      {R"({"action":"get_users "})", std::string(kUnknownActionReply)},
      {R"({"action":"Create_User","params":{"username":"a","password":"b","is_admin":true}})",
       std::string(kUnknownActionReply)},
      {" \t\r\n{\"action\":\"nothing\"}", std::string(kUnknownActionReply)},
      {R"({"action":"create_user","params":{"username":"ann","password":"pw","is_admin":false}})",
       kCreated},
      {R"({"ACTION":"create_user","Params":{"username":"ann","password":"pw","is_admin":true}})",
       kCreated},
      {R"({"action":"create_user","params":{"username":"","password":"","is_admin":true}})",
       kCreated},
      {R"({"action":"create_user","params":{"username":"a","password":"b","is_admin":false,)"
       R"("uid":7,"groups":["x",{"y":null}],"shell":null}})",
       kCreated},
      // A later "params" object adds to the map an earlier one built.
      {R"({"action":"create_user","params":{"username":"a"},"params":{"password":"b","is_admin":true}})",
       kCreated},
      // Whatever follows the value is never looked at.
      {R"({"action":"nothing"}xyz)", std::string(kUnknownActionReply)},
      {R"({"action":"create_user","params":{"username":"a","password":"b","is_admin":true}}])"
       "\x01\xFF garbage",
       kCreated},
      // End of stream.
      {"", failureReply("EOF")},
      {" \n\t ", failureReply("EOF")},
      {R"({"action":)", failureReply("unexpected EOF")},
      {R"({"action":"get_us)", failureReply("unexpected EOF")},
      // Syntax errors, reported with the offending byte and its context.
      {R"({"a":1,})",
       failureReply("invalid character '}' looking for beginning of object key string")},
      {"[1x]", failureReply("invalid character 'x' after array element")},
      {R"({"a":01})", failureReply("invalid character '1' after object key:value pair")},
      {R"({"a" 1})", failureReply("invalid character '1' after object key")},
      {"{'a':1}",
       failureReply("invalid character '\\'' looking for beginning of object key string")},
      {bom + "{}", failureReply("invalid character '\xC3\xAF' looking for beginning of value")},
      {R"({"action":tru })", failureReply("invalid character ' ' in literal true (expecting 'e')")},
      {R"({"action":"\q"})", failureReply("invalid character 'q' in string escape code")},
      {"{\"action\":\"a\x01\"}", failureReply("invalid character '\\x01' in string literal")},
      {"-x", failureReply("invalid character 'x' in numeric literal")},
      {"<",
       "{\"success\":false,\"data\":null,\"error\":"
       "\"invalid character '\\u003c' looking for beginning of value\"}\n"},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(c.request), c.reply);
  }
  // The comparisons above take this reply from a shared constant; the length written out here
  // catches a change in that constant's size.
  EXPECT_EQ(kUnknownActionReply.size(), 30u);
}

// A type mismatch names what was found; the wording after it is ours.
TEST_F(Replies, TypeMismatchesAreFailures) {
  // Where two fields have the wrong type, the first one met is reported: action 5 with params []
  // gives "number", not "array".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12", "json: cannot unmarshal number"},
      {R"("get_users")", "json: cannot unmarshal string"},
      {"[]", "json: cannot unmarshal array"},
      {R"({"action":5,"params":[]})", "json: cannot unmarshal number"},
      {R"({"action":"get_users","params":"x"})", "json: cannot unmarshal string"},
  };
  for (const auto& [request, prefix] : cases) {
    SCOPED_TRACE(request);
    std::string reply = ask(request);
    // The error string is left open here, so any wording may follow the prefix; the check of the
    // last three bytes then requires the closing quote, brace and newline.
    const std::string start = "{\"success\":false,\"data\":null,\"error\":\"" + prefix;
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(reply.rfind(start, 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 3), "\"}\n") << reply;
  }
}

// Whatever is wrong with the parameters, the reply is a failure that names the parameter.
TEST_F(Replies, CreateUserWithBadParametersNeverSucceeds) {
  // Missing, null and wrongly typed values are treated alike. With several parameters absent, as
  // in {}, username is the one named. Unlike the top-level keys, names inside params are matched
  // exactly, so "USERNAME" counts as a missing username.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"create_user"})", "username"},
      {R"({"action":"create_user","params":null})", "username"},
      {R"({"action":"create_user","params":{}})", "username"},
      {R"({"action":"create_user","params":{"username":5,"password":"b","is_admin":true}})",
       "username"},
      {R"({"action":"create_user","params":{"username":null,"password":"b","is_admin":true}})",
       "username"},
      {R"({"action":"create_user","params":{"username":"a","is_admin":true}})", "password"},
      {R"({"action":"create_user","params":{"username":"a","password":["b"],"is_admin":true}})",
       "password"},
      {R"({"action":"create_user","params":{"username":"a","password":"b"}})", "is_admin"},
      {R"({"action":"create_user","params":{"username":"a","password":"b","is_admin":"yes"}})",
       "is_admin"},
      {R"({"action":"create_user","params":{"username":"a","password":"b","is_admin":1}})",
       "is_admin"},
      {R"({"action":"create_user","params":{"USERNAME":"a","password":"b","is_admin":true}})",
       "username"},
  };
  for (const auto& [request, name] : cases) {
    SCOPED_TRACE(request);
    std::string reply = ask(request);
    const std::string start = "{\"success\":false,\"data\":null,\"error\":\"";
    ASSERT_EQ(reply.rfind(start, 0), 0u) << reply;
    // The search starts after the fixed part, so the name has to appear in the error text itself.
    EXPECT_NE(reply.find(name, start.size()), std::string::npos) << reply;
  }
  // After the run of failures, the service must still answer an ordinary request.
  EXPECT_EQ(ask(R"({"action":"nothing"})"), kUnknownActionReply);
}

// The reply comes and the connection closes while the peer still keeps its side open.
TEST_F(Replies, ReplyDoesNotWaitForThePeerToClose) {
  // Each of these can be judged without the end of the stream: the first is complete at its
  // closing brace, and the other two hold a byte that no later input could make valid ('x' after
  // 1, '}' after a comma).
  for (const char* request : {R"({"action":"nothing"})", "[1x]",
                              R"(["unterminated",)"
                              "}"}) {
    SCOPED_TRACE(request);
    std::string reply = ask(request, Ending::keepOpen);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n') << reply;
    EXPECT_EQ(reply.find("<no reply"), std::string::npos) << reply;
  }
}

// A top-level number is complete only with one more byte or the end of the stream.
TEST_F(Replies, TopLevelNumberWaitsForItsEnd) {
  Fd fd = connectTo(svc_->socketPath());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(sendAll(fd.get(), "12"));
  // More digits could still follow, turning 12 into 123, so a reply at this point would mean the
  // number had been taken as finished too early.
  EXPECT_FALSE(readableWithin(fd.get(), 300ms));
  // Closes only the sending side: the service sees the end of the number, and the reply can still
  // be read.
  shutdown(fd.get(), SHUT_WR);
  std::optional<std::string> reply = readToEnd(fd.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("{\"success\":false,\"data\":null,\"error\":\"json: cannot unmarshal", 0),
            0u)
      << *reply;
}

// Only the first request is answered; the connection closes after its reply.
TEST_F(Replies, SecondRequestOnOneConnectionIsNotAnswered) {
  const std::string create =
      R"({"action":"create_user","params":{"username":"a","password":"b","is_admin":true}})";
  // Here both requests go out together, so the second is already sent when the first is answered.
  // Their replies differ, and a second answer would show as extra text after kCreated.
  EXPECT_EQ(ask(create + R"({"action":"nothing"})", Ending::keepOpen), kCreated);

  Fd fd = connectTo(svc_->socketPath());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(sendAll(fd.get(), create));
  std::string got;
  char buf[256];
  // Reads up to the newline that ends the reply, not to the end of the stream, so that the second
  // request is sent only after the first has been answered in full. The reply may arrive in
  // several pieces.
  while (got.find('\n') == std::string::npos && readableWithin(fd.get(), 10s)) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, kCreated);
  sendAll(fd.get(), R"({"action":"nothing"})");  // may fail: the service has closed
  // An empty string means the stream ended with no further bytes; a result without a value would
  // not compare equal to it.
  EXPECT_EQ(readToEnd(fd.get()), "");
}

}  // namespace
}  // namespace e2e
