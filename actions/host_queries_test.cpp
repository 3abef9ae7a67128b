#include "actions/host_queries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/test_support.h"
#include "loop/test_support.h"
#include "protocol/writer.h"
#include "runner/test_support.h"

namespace {

TEST(ResponseFromRunTest, OutputOnSuccessTextOnFailure) {
  Response ok = responseFromRun(RunOutput{"alice:x:1000\n", Error{}});
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Data, std::optional<std::string>("alice:x:1000\n"));
  EXPECT_EQ(ok.Error, "");

  Response empty = responseFromRun(RunOutput{"", Error{}});
  EXPECT_TRUE(empty.Success);
  EXPECT_EQ(empty.Data, std::optional<std::string>(""));

  Response failed = responseFromRun(RunOutput{"smbstatus: no server\n", Error{"exit status 1"}});
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Data, std::nullopt);
  EXPECT_EQ(failed.Error, "exit status 1");
}

using Action = Async<Response> (*)(ChildRunner&, const RunLimits&, Timer*);

DetachedTask awaitAction(ChildRunner& runner, Action action, Response& out, bool& done) {
  static const RunLimits limits{1024 * 1024};
  out = co_await action(runner, limits, nullptr);
  done = true;
  runner.loop.stop();
}

// Fixture programs first (and alone) on PATH show what each action runs.
class HostQueriesTest : public ::testing::Test {
 protected:
  void writeProgram(const std::string& name, const std::string& body) {
    dir_.writeFile(name, "#!/bin/sh\n" + body, 0755);
  }

  Response run(Action action) {
    TestRunner test;
    Response out;
    bool done = false;
    awaitAction(test.runner, action, out, done);
    if (!done) test.loop->run();
    return out;
  }

  TempDir dir_;
  const ScopedEnv path_{"PATH", dir_.path().c_str()};
};

TEST_F(HostQueriesTest, GetUsersRunsTheFixedPipelineThroughBash) {
  writeProgram("bash", "printf '[%s]' \"$@\"\n");
  Response got = run(getUsers);
  EXPECT_TRUE(got.Success) << got.Error;
  EXPECT_EQ(
      encodeResponse(got),
      encodeResponse(
          {true, "[-c][getent passwd | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}']", ""}));
}

TEST_F(HostQueriesTest, GetSambaStatusRunsSmbstatusWithF) {
  writeProgram("smbstatus", "printf '[%s]' \"$@\"\necho ' to stderr' >&2\n");
  Response got = run(getSambaStatus);
  EXPECT_TRUE(got.Success) << got.Error;
  EXPECT_EQ(encodeResponse(got), encodeResponse({true, "[-f] to stderr\n", ""}));
}

// Output whose escaped form outgrows an eighth of the bound (here 1 MiB) is
// kept as it is from there on and escaped at the end: the reply is the same.
TEST_F(HostQueriesTest, OutputPastPartOfTheBoundStillMakesTheWholeReply) {
  writeProgram("smbstatus", "printf 'caf\\303\\251<'\nexec /usr/bin/head -c 700000 /dev/zero\n");
  Response got = run(getSambaStatus);
  EXPECT_TRUE(got.Success) << got.Error;
  const std::string output = "caf\xC3\xA9<" + std::string(700000, '\0');
  EXPECT_EQ(encodeResponse(got), encodeResponse({true, output, ""}));
}

TEST_F(HostQueriesTest, FailureCarriesTheRunnersTextAndDropsTheOutput) {
  writeProgram("smbstatus", "echo 'no server running'\nexit 1\n");
  Response failed = run(getSambaStatus);
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Data, std::nullopt);
  EXPECT_EQ(failed.Error, "exit status 1");

  Response missing = run(getUsers);
  EXPECT_FALSE(missing.Success);
  EXPECT_EQ(missing.Error, "exec: \"bash\": executable file not found in $PATH");
}

}  // namespace
