/*
 * Checks the command-line parser through tables of argument lists, each row paired with the
 * Invocation or the error text it must give, and then the version and usage texts. The rows go
 * through one small helper and leave out the program name, as parseArguments expects. Accepted and
 * refused command lines have separate tests, and the timeout has its own for the default and the
 * limits. Error messages are compared in full, so a change of wording in the parser needs the same
 * change here.
 */
#include "client/arguments.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The vector converts to the span that parseArguments takes; the span is only a view, and the
// vector outlives the call.
Result<Invocation> parse(const std::vector<const char*>& args) {
  return parseArguments(args);
}

// Every field is checked in each row, so an option that disturbs another field is caught as well.
TEST(ParseArguments, ReadsEachCommandWithItsOptionsInAnyOrder) {
  struct Row {
    std::vector<const char*> args;
    Verb verb;
    std::string socketPath;
    bool raw;
    std::string username;
    bool admin;
  };
  const std::string standard{kSocketPath};
  // Rows worth keeping in mind: of two --socket options the later one, "/b", counts; -h after a
  // command still gives help; and "stray" after --version is not reached, so it is no error.
  const Row rows[] = {
      {{"get_users"}, Verb::getUsers, standard, false, "", false},
      {{"--raw", "get_samba_status"}, Verb::getSambaStatus, standard, true, "", false},
      {{"get_users", "--socket", "/tmp/a.sock"}, Verb::getUsers, "/tmp/a.sock", false, "", false},
      {{"--socket=/tmp/b.sock", "get_users", "--raw"},
       Verb::getUsers,
       "/tmp/b.sock",
       true,
       "",
       false},
      {{"--socket", "/a", "--socket", "/b", "get_users"}, Verb::getUsers, "/b", false, "", false},
      {{"create_user", "--username", "alice", "--password-stdin", "--admin"},
       Verb::createUser,
       standard,
       false,
       "alice",
       true},
      {{"--username=bob", "--password-stdin", "create_user"},
       Verb::createUser,
       standard,
       false,
       "bob",
       false},
      // A value is taken as it is, even when it looks like an option.
      {{"create_user", "--username", "--admin", "--password-stdin"},
       Verb::createUser,
       standard,
       false,
       "--admin",
       false},
      {{"create_user", "--username=", "--password-stdin"},
       Verb::createUser,
       standard,
       false,
       "",
       false},
      {{"--help"}, Verb::help, standard, false, "", false},
      {{"get_users", "-h"}, Verb::help, standard, false, "", false},
      {{"--version"}, Verb::version, standard, false, "", false},
      {{"get_users", "--version", "stray"}, Verb::version, standard, false, "", false},
  };
  for (const Row& row : rows) {
    Result<Invocation> got = parse(row.args);
    // Names the failing row by its first argument; the empty test keeps args[0] from being read in
    // a row without arguments.
    SCOPED_TRACE(row.args.empty() ? "" : row.args[0]);
    // An ASSERT leaves the whole test at the first refused row, so the checks below read a value
    // only from a successful parse.
    ASSERT_TRUE(got.ok()) << got.err.text;
    EXPECT_EQ(got.value.verb, row.verb);
    EXPECT_EQ(got.value.socketPath, row.socketPath);
    EXPECT_EQ(got.value.raw, row.raw);
    EXPECT_EQ(got.value.username, row.username);
    EXPECT_EQ(got.value.admin, row.admin);
  }
}

// The messages also pin down which check comes first: "create_user --password-stdin" fails on the
// missing name, and an option of another command is reported by the first one seen.
TEST(ParseArguments, RefusesBadUsageWithAMessageForTheUser) {
  struct Row {
    std::vector<const char*> args;
    const char* error;
  };
  // The timeout rows cover each way to fail: a character that is no digit ("1.5", "-1"), no text
  // at all, one second over the limit (86401), and twenty digits, which would overflow a long if
  // the parser did not stop at the limit.
  const Row rows[] = {
      {{}, "no command given"},
      {{"--raw"}, "no command given"},
      {{"get_user"}, "unknown command 'get_user'"},
      {{"get_users", "get_users"}, "unexpected argument 'get_users'"},
      {{"--verbose", "get_users"}, "unknown option '--verbose'"},
      {{"get_users", "--socket"}, "option --socket needs a value"},
      {{"create_user", "--password-stdin", "--username"}, "option --username needs a value"},
      {{"create_user", "--password-stdin"}, "create_user needs --username"},
      {{"create_user", "--username", "a"},
       "create_user needs --password-stdin (the password is read from standard input)"},
      // There is no way to put the password on the command line.
      {{"create_user", "--username", "a", "--password", "secret"}, "unknown option '--password'"},
      {{"create_user", "--username", "a", "--password=secret"},
       "unknown option '--password=secret'"},
      {{"get_users", "--admin"}, "option --admin is only for create_user"},
      {{"--username=x", "--password-stdin", "get_samba_status"},
       "option --username is only for create_user"},
      {{"--socketx", "get_users"}, "unknown option '--socketx'"},
      {{"get_users", "--timeout"}, "option --timeout needs a value"},
      {{"get_users", "--timeout", "1.5"},
       "option --timeout needs whole seconds from 0 to 86400, not '1.5'"},
      {{"get_users", "--timeout=-1"},
       "option --timeout needs whole seconds from 0 to 86400, not '-1'"},
      {{"get_users", "--timeout="}, "option --timeout needs whole seconds from 0 to 86400, not ''"},
      {{"get_users", "--timeout", "86401"},
       "option --timeout needs whole seconds from 0 to 86400, not '86401'"},
      {{"get_users", "--timeout", "99999999999999999999"},
       "option --timeout needs whole seconds from 0 to 86400, not '99999999999999999999'"},
  };
  for (const Row& row : rows) {
    Result<Invocation> got = parse(row.args);
    EXPECT_EQ(got.err.text, row.error);
  }
}

// Both ends of the range, 0 and 86400, are accepted, and leading zeros do not make the number
// octal: "007" is 7.
TEST(ParseArguments, TimeoutIsThirtySecondsUnlessGiven) {
  struct Row {
    std::vector<const char*> args;
    // The same unit as the parsed timeout, so count() can be compared directly.
    long seconds;
  };
  const Row rows[] = {
      {{"get_users"}, 30},
      {{"get_users", "--timeout", "5"}, 5},
      {{"--timeout=0", "get_users"}, 0},
      {{"--timeout", "86400", "get_samba_status"}, 86400},
      {{"--timeout", "007", "get_users"}, 7},
  };
  for (const Row& row : rows) {
    Result<Invocation> got = parse(row.args);
    ASSERT_TRUE(got.ok()) << got.err.text;
    EXPECT_EQ(got.value.timeout.count(), row.seconds);
  }
}

// The expected version comes from a macro of its own, not the one versionText uses, so the build
// must give both the same value.
TEST(VersionText, NamesTheProgramAndTheProjectVersion) {
  EXPECT_EQ(versionText(), std::string("usermgmtctl ") + USERMGMT_TEST_VERSION + "\n");
}

// Looks for key words instead of the whole text, so the help can be reworded freely while each
// command and option stays mentioned.
TEST(UsageText, ShowsUsageCommandsOptionsAndExitStatuses) {
  std::string_view text = usageText();
  EXPECT_TRUE(text.starts_with("Usage: usermgmtctl "));
  for (const char* word :
       {"get_users", "get_samba_status", "create_user", "--username", "--password-stdin", "--admin",
        "--socket PATH", "--timeout SECONDS", "--raw", "--help", "--version",
        "/var/run/usermgmt.sock", "Exit status"}) {
    // The word is printed on failure because the loop would otherwise not show which one is
    // missing.
    EXPECT_NE(text.find(word), std::string_view::npos) << word;
  }
  // main prints the text as it is and adds no line feed.
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
