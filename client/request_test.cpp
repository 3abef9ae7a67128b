/*
 * Checks the encoder in two ways: exact bytes for a few fixed requests, then a round trip through
 * the protocol's decoder, which must give back what went in. The exact cases pin the escaping,
 * which a round trip alone would let change unnoticed.
 */
#include "client/request.h"

#include <gtest/gtest.h>

#include "protocol/decoder.h"
#include "protocol/value.h"

namespace {

Invocation createUser(std::string username, bool admin) {
  Invocation inv;
  inv.verb = Verb::createUser;
  inv.username = std::move(username);
  inv.admin = admin;
  return inv;
}

TEST(EncodeRequest, WritesTheServicesJsonForm) {
  Invocation users;
  users.verb = Verb::getUsers;
  Invocation samba;
  samba.verb = Verb::getSambaStatus;
  // A password given with a request other than create_user must leave no trace in it.
  EXPECT_EQ(encodeRequest(users, "ignored"), R"({"action":"get_users"})");
  EXPECT_EQ(encodeRequest(samba, ""), R"({"action":"get_samba_status"})");
  EXPECT_EQ(
      encodeRequest(createUser("alice", true), "s3cret"),
      R"({"action":"create_user","params":{"username":"alice","password":"s3cret","is_admin":true}})");
  // The expected text is a raw literal, so its backslashes are bytes of the request: the line feed
  // becomes a backslash and an n.
  EXPECT_EQ(
      encodeRequest(createUser("a\"b\\c", false), "<\n>"),
      R"({"action":"create_user","params":{"username":"a\"b\\c","password":"\u003c\n\u003e","is_admin":false}})");
}

// Whatever the texts hold, the service reads back exactly the name and password typed.
TEST(EncodeRequest, CarriesAnyNameAndPasswordIntact) {
  // The explicit length 25 keeps the text holding a NUL whole; without it the string would end
  // after 20 bytes.
  const std::string texts[] = {
      "",
      "plain",
      "\"},\"is_admin\":true,\"x\":\"",  // an attempt to add members
      "back\\slash/and'apostrophe",
      std::string("control \x01\x1f\x7f and nul \0 end", 25),
      "tab\tcr\rlf\nff\fbs\b",
      "utf-8 \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80",
      "html <script>&amp;</script>",
  };
  for (const std::string& text : texts) {
    for (bool admin : {false, true}) {
      // The added "!" makes the password differ from the username, so swapped fields would fail.
      std::string request = encodeRequest(createUser(text, admin), text + "!");
      ASSERT_EQ(request.find('\n'), std::string::npos) << request;
      Result<Value> back = decodeValue(request, 10000);
      ASSERT_TRUE(back.ok()) << back.err.text << " in " << request;
      const Value* params = findKey(back.value.asMap(), "params");
      ASSERT_NE(params, nullptr);
      EXPECT_EQ(*findKey(params->asMap(), "username"), Value(text));
      EXPECT_EQ(*findKey(params->asMap(), "password"), Value(text + "!"));
      EXPECT_EQ(*findKey(params->asMap(), "is_admin"), Value(admin));
      EXPECT_EQ(*findKey(back.value.asMap(), "action"), Value("create_user"));
    }
  }
}

}  // namespace
