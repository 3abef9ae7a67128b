#include "actions/host_queries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/test_support.h"
#include "loop/test_support.h"
#include "protocol/writer.h"
#include "runner/test_support.h"

namespace {

using Action = Async<std::string> (*)(ChildRunner&, const RunLimits&, Alarm*, Claim<SharedBudget>&);

DetachedTask awaitAction(ChildRunner& runner, Action action, Claim<SharedBudget>& claim,
                         std::string& out, bool& done) {
  static const RunLimits limits{1024 * 1024};
  out = co_await action(runner, limits, nullptr, claim);
  done = true;
  runner.loop.stop();
}

// Fixture programs first (and alone) on PATH show what each action runs.
class HostQueriesTest : public ::testing::Test {
 protected:
  void writeProgram(const std::string& name, const std::string& body) {
    dir_.writeFile(name, "#!/bin/sh\n" + body, 0755);
  }

  // With `budget` bytes for the reply; `held` is what the reply holds of it at the end. The runs
  // of a test share one runner, so each knows the last one's output size.
  std::string run(Action action, size_t budget = 64 * 1024 * 1024, size_t* held = nullptr) {
    SharedBudget outputs(budget);
    std::string out;
    {
      Claim<SharedBudget> claim(outputs);
      bool done = false;
      awaitAction(test_.runner, action, claim, out, done);
      if (!done) test_.loop->run();
      if (held != nullptr) *held = claim.held();
    }
    EXPECT_EQ(outputs.used(), 0u) << "the reply's claim outlived it";
    return out;
  }

  TestRunner test_;
  TempDir dir_;
  const ScopedEnv path_{"PATH", dir_.path().c_str()};
};

TEST_F(HostQueriesTest, GetUsersRunsTheFixedPipelineThroughBash) {
  writeProgram("bash", "printf '[%s]' \"$@\"\n");
  EXPECT_EQ(
      run(getUsers),
      encodeResponse(
          {true, "[-c][getent passwd | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}']", ""}));
}

TEST_F(HostQueriesTest, GetSambaStatusRunsSmbstatusWithF) {
  writeProgram("smbstatus", "printf '[%s]' \"$@\"\necho ' to stderr' >&2\n");
  EXPECT_EQ(run(getSambaStatus), encodeResponse({true, "[-f] to stderr\n", ""}));
}

// The reply's data is bounded as the output is (here 1 MiB): an output within the bound whose
// escaped form is not fails as one past it does. What the reply holds is claimed from the shared
// budget while it lives, and a run that would pass the budget fails the same way.
TEST_F(HostQueriesTest, TheEscapedReplyIsBoundedAsTheOutputIsAndClaimedFromTheBudget) {
  struct Case {
    const char* name;
    std::string program;
    std::string output;  // the reply's data; empty for "output too large"
    size_t budget;
  };
  const Case cases[] = {
      {"escaped within the bound",
       "printf 'caf\\303\\251<'\nexec /usr/bin/head -c 150000 /dev/zero\n",
       "caf\xC3\xA9<" + std::string(150000, '\0'), 64 * 1024 * 1024},
      {"escaped past the bound", "exec /usr/bin/head -c 700000 /dev/zero\n", "", 64 * 1024 * 1024},
      {"past the budget", "exec /usr/bin/head -c 100000 /dev/zero\n", "", 256 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProgram("smbstatus", c.program);
    size_t held = 0;
    const std::string got = run(getSambaStatus, c.budget, &held);
    if (c.output.empty()) {
      EXPECT_EQ(got, "{\"success\":false,\"data\":null,\"error\":\"output too large\"}\n");
      EXPECT_EQ(held, 0u);
    } else {
      EXPECT_EQ(got, encodeResponse({true, c.output, ""}));
      EXPECT_GE(held, got.size());
      EXPECT_LE(held, got.size() * 2);
    }
  }
}

// A reply's first room is guessed from the program's last output: the same output is answered the
// same from it, and a guess the budget cannot give leaves a smaller output to grow as it would
// with no guess.
TEST_F(HostQueriesTest, TheLastOutputSizesTheNextReplyWithinTheBudget) {
  writeProgram("smbstatus", "/usr/bin/head -c 200000 /dev/zero | /usr/bin/tr '\\0' a\n");
  const std::string first = run(getSambaStatus);
  const std::string again = run(getSambaStatus);
  EXPECT_EQ(first, encodeResponse({true, std::string(200000, 'a'), ""}));
  EXPECT_EQ(again, first);

  writeProgram("smbstatus", "printf 'a small output'\n");
  EXPECT_EQ(run(getSambaStatus, 256 * 1024), encodeResponse({true, "a small output", ""}));
}

TEST_F(HostQueriesTest, FailureCarriesTheRunnersTextAndDropsTheOutput) {
  writeProgram("smbstatus", "echo 'no server running'\nexit 1\n");
  EXPECT_EQ(run(getSambaStatus), "{\"success\":false,\"data\":null,\"error\":\"exit status 1\"}\n");
  EXPECT_EQ(run(getUsers),
            "{\"success\":false,\"data\":null,\"error\":\"exec: \\\"bash\\\": executable file "
            "not found in $PATH\"}\n");
}

}  // namespace
