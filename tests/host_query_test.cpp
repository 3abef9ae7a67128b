// get_users and get_samba_status against fixture host programs (and the host's own), byte for
// byte; and what the fixture probe tells about how the service starts a program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "tests/harness.h"

namespace e2e {
namespace {

const std::string kPipeline = "getent passwd | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}'";
const std::string kGetUsers = R"({"action":"get_users"})";
const std::string kSambaStatus = R"({"action":"get_samba_status"})";

std::unique_ptr<Service> startOn(const FixtureDir& dir, std::vector<std::string> env = {}) {
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  opts.env.insert(opts.env.end(), env.begin(), env.end());
  return startServing(opts);
}

// A getent that prints exactly these passwd lines (printf is a builtin: no PATH needed).
std::string getentPrinting(const std::vector<std::string>& lines, int status = 0) {
  std::string body = "printf '%s\\n'";
  for (const std::string& line : lines) body += " '" + line + "'";
  if (lines.empty()) body = ":";
  return body + "\nexit " + std::to_string(status);
}

struct UsersCase {
  const char* name;
  std::vector<std::string> passwd;
  int getentStatus;
  std::string reply;
};

TEST(GetUsers, SelectsRegularAccountsFromFixtureGetent) {
  const std::vector<std::string> mixed = {
      "sys:x:999:999:System:/:/bin/bash",
      "alice:x:1000:1000:Alice <a&b>:/home/alice:/bin/bash",
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin",
      "bob:x:1001:1001::/home/bob:/bin/false",
      "carol:x:1002:1002::/home/carol:/opt/falsehood/sh",
      "dave:x:1003:1003::/home/dave:/usr/bin/False",
  };
  const std::vector<UsersCase> cases = {
      {"mixed", mixed, 0,
       successReply("alice:x:1000:1000:Alice \\u003ca\\u0026b\\u003e:/home/alice:/bin/bash\\n"
                    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\\n"
                    "dave:x:1003:1003::/home/dave:/usr/bin/False\\n")},
      {"no regular account",
       {"root:x:0:0:root:/root:/bin/bash", "bob:x:1001:1001::/:/bin/false"},
       0,
       "{\"success\":true,\"data\":\"\"}\n"},
      // The pipeline's status is awk's: a failing getent alone is no failure.
      {"getent fails", {}, 2, "{\"success\":true,\"data\":\"\"}\n"},
  };
  for (const UsersCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod", "bash", "awk"});
    dir.script("getent", getentPrinting(c.passwd, c.getentStatus));
    auto svc = startOn(dir);
    ASSERT_TRUE(svc);
    EXPECT_EQ(roundTrip(svc->socketPath(), kGetUsers), c.reply);
    // The key "action" matches in any case, and "params" never reaches the command.
    EXPECT_EQ(roundTrip(svc->socketPath(), R"({"ACTION":"get_users"})"), c.reply);
    EXPECT_EQ(roundTrip(svc->socketPath(),
                        R"({"action":"get_users","params":{"filter":"'; exit 1; '","uid":0}})"),
              c.reply);
  }
}

// Missing programs: bash itself is the runner's not-found failure; what bash cannot find shows in
// its output (or its status), just as running the pipeline directly shows it.
TEST(GetUsers, MissingPrograms) {
  {
    FixtureDir dir;
    dir.linkHost({"rm", "chmod", "awk", "getent"});
    auto svc = startOn(dir);
    ASSERT_TRUE(svc);
    EXPECT_EQ(roundTrip(svc->socketPath(), kGetUsers),
              failureReply(R"(exec: "bash": executable file not found in $PATH)"));
  }
  {
    FixtureDir dir;
    dir.linkHost({"rm", "chmod", "bash", "awk"});
    auto svc = startOn(dir);
    ASSERT_TRUE(svc);
    std::string direct = runDirectly({"bash", "-c", kPipeline}, {"PATH=" + dir.path()});
    ASSERT_NE(direct.find("getent"), std::string::npos) << direct;
    std::string reply = roundTrip(svc->socketPath(), kGetUsers);
    EXPECT_EQ(reply.rfind("{\"success\":true,", 0), 0u) << reply;
    EXPECT_EQ(replyData(reply), direct) << reply;
  }
  {
    FixtureDir dir;
    dir.linkHost({"rm", "chmod", "bash", "getent"});
    auto svc = startOn(dir);
    ASSERT_TRUE(svc);
    EXPECT_EQ(roundTrip(svc->socketPath(), kGetUsers), failureReply("exit status 127"));
  }
}

TEST(GetUsers, MatchesThePipelineRunOnTheHost) {
  const char* path = getenv("PATH");
  ASSERT_NE(path, nullptr);
  ServiceOptions opts;
  opts.env = {std::string("PATH=") + path};
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  std::string direct = runDirectly({"bash", "-c", kPipeline}, opts.env);
  std::string reply = roundTrip(svc->socketPath(), kGetUsers);
  EXPECT_EQ(reply.rfind("{\"success\":true,\"data\":\"", 0), 0u) << reply;
  EXPECT_EQ(replyData(reply), direct) << reply;
}

TEST(GetSambaStatus, RealSmbstatusAnswers) {
  if (access("/usr/bin/smbstatus", X_OK) != 0)
    GTEST_SKIP() << "/usr/bin/smbstatus is not installed (Debian package samba)";
  ServiceOptions opts;
  opts.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  std::string reply = roundTrip(svc->socketPath(), kSambaStatus, Ending::shutdownWrite, 30s);
  ASSERT_EQ(reply.rfind("{\"success\":true,\"data\":\"", 0), 0u) << reply;
  std::optional<std::string> data = replyData(reply);
  ASSERT_TRUE(data);
  EXPECT_NE(data->find("Samba version"), std::string::npos) << *data;
  // The same program run directly in the service's namespace (same /run) says the same.
  std::vector<std::string> argv = enterNamespaceOf(svc->pid());
  argv.insert(argv.end(), {"smbstatus", "-f"});
  std::string direct = runDirectly(argv, opts.env);
  EXPECT_EQ(*data, direct);
}

struct StatusCase {
  const char* name;
  std::string script;  // empty: no smbstatus on PATH
  std::string reply;
};

TEST(GetSambaStatus, FixtureSmbstatusOutcomes) {
  const std::vector<StatusCase> cases = {
      {"absent", "", failureReply(R"(exec: "smbstatus": executable file not found in $PATH)")},
      {"exit 1 with a message", "echo 'Unable to initialize messaging context'; exit 1",
       failureReply("exit status 1")},
      {"exit 255", "printf 'x' >&2; exit 255", failureReply("exit status 255")},
      {"killed", "printf partial; kill -KILL $$", failureReply("signal: killed")},
      {"terminated", "kill -TERM $$", failureReply("signal: terminated")},
      {"interleaved stdout and stderr",
       "printf 'out1\\n'; printf 'err1\\n' >&2; printf 'out2\\n'; printf 'err2\\n' >&2",
       successReply("out1\\nerr1\\nout2\\nerr2\\n")},
      {"only stderr", "printf 'warning\\n' >&2", successReply("warning\\n")},
      {"no output", "exit 0", "{\"success\":true,\"data\":\"\"}\n"},
      {"invalid UTF-8", "printf 'a\\377b\\342\\202A\\357\\277\\275\\342\\200\\250'",
       successReply("a\\ufffdb\\ufffd\\ufffdA\xEF\xBF\xBD\\u2028")},
      // The pipe ends only when the background grandchild lets go of it.
      {"grandchild holds the pipe", "(sleep 0.5; printf late) & printf early",
       successReply("earlylate")},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod", "sleep"});
    if (!c.script.empty()) dir.script("smbstatus", c.script);
    auto svc = startOn(dir);
    ASSERT_TRUE(svc);
    EXPECT_EQ(roundTrip(svc->socketPath(), kSambaStatus), c.reply);
    EXPECT_EQ(
        roundTrip(svc->socketPath(), R"({"action":"get_samba_status","params":{"x":["-b"]}})"),
        c.reply);
  }
}

std::vector<std::string> reportValues(const std::string& report, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  return values;
}

std::string sigMask(std::initializer_list<int> signals) {
  unsigned long long mask = 0;
  for (int sig : signals) mask |= 1ull << (sig - 1);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", mask);
  return text;
}

struct ProbeCase {
  const char* name;
  std::vector<int> ignoredAtStart;
  std::vector<std::string> extraEnv;
  std::string sigIgn;                  // what the child must show
  std::optional<FileLimit> fileLimit;  // the service's at start, which the child must show
};

// The program is started with argv exactly ["smbstatus", "-f"], /dev/null as stdin, one pipe as
// stdout and stderr, nothing else open, the broken-pipe signal at its default action (signals the
// service's starter ignored stay ignored) and the environment as the service got it, less the
// manager's notification socket.
TEST(GetSambaStatus, ProgramIsStartedCleanly) {
  const std::vector<ProbeCase> cases = {
      {"plain start", {}, {"HOME=/nonexistent", "LANG=C"}, sigMask({}), std::nullopt},
      {"started with signals ignored",
       {SIGPIPE, SIGUSR2},
       {"E2E_MARK=a b=c"},
       sigMask({SIGUSR2}),
       std::nullopt},
      {"duplicate name", {}, {"DUP=first", "ODD=", "DUP=last"}, sigMask({}), std::nullopt},
      // The service raises its own soft limit for its connections.
      {"started with a low soft descriptor limit", {}, {}, sigMask({}), FileLimit{1000, 4096}},
      // The manager's socket is the service's to notify, not its children's.
      {"started by a manager", {}, {"NOTIFY_SOCKET=@usermgmt-e2e-none"}, sigMask({}), std::nullopt},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod"});
    dir.linkTo("smbstatus", probeBinary());
    ServiceOptions opts;
    opts.env = {"PATH=" + dir.path()};
    opts.env.insert(opts.env.end(), c.extraEnv.begin(), c.extraEnv.end());
    opts.ignoredSignals = c.ignoredAtStart;
    opts.fileLimit = c.fileLimit;
    auto svc = startServing(opts);
    ASSERT_TRUE(svc);
    std::string reply = roundTrip(
        svc->socketPath(), R"({"action":"get_samba_status","params":{"args":["-b"],"env":"X=1"}})");
    std::optional<std::string> report = replyData(reply);
    ASSERT_TRUE(report) << reply;

    EXPECT_EQ(reportValues(*report, "arg"), (std::vector<std::string>{"smbstatus", "-f"}));
    EXPECT_EQ(reportValues(*report, "stdin-null"), std::vector<std::string>{"yes"});
    EXPECT_EQ(reportValues(*report, "stdout-stderr-one-pipe"), std::vector<std::string>{"yes"});
    EXPECT_EQ(reportValues(*report, "fds"), std::vector<std::string>{"0 1 2"});
    std::vector<std::string> sigIgn = reportValues(*report, "sigign");
    ASSERT_EQ(sigIgn.size(), 1u);
    // qemu-user carries through an exec only what a program ignored itself, not what it was
    // started with ignored.
    if (!underEmulation() || c.ignoredAtStart.empty()) {
      EXPECT_EQ(sigIgn[0], c.sigIgn);
    }
    EXPECT_EQ(reportValues(*report, "sigblk"), std::vector<std::string>{sigMask({})});
    if (c.fileLimit) {
      EXPECT_EQ(reportValues(*report, "nofile"),
                std::vector<std::string>{std::to_string(c.fileLimit->soft) + " " +
                                         std::to_string(c.fileLimit->hard)});
    }

    // Same entries, nothing added; a name given twice keeps its last value.
    std::map<std::string, std::string> expected;
    for (const std::string& entry : opts.env) expected[entry.substr(0, entry.find('='))] = entry;
    expected.erase("NOTIFY_SOCKET");
    std::vector<std::string> wanted;
    for (const auto& [name, entry] : expected) wanted.push_back(entry);
    std::vector<std::string> got = reportValues(*report, "env");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, wanted);
  }
}

}  // namespace
}  // namespace e2e
