/*
 * Runs real host programs through runStatusOnly() and compares the text of the returned error,
 * which is empty for exit status 0. Shell scripts check their own descriptors and arguments and
 * answer through their exit status. One RunnerShared in the fixture serves all runs of a test.
 */
#include "runner/run_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/test_support.h"

namespace {

struct StatusRun {
  HostCommand cmd;
  std::string err;
};

HostCommand shell(const std::string& script) {
  return {"sh", {"-c", script}};
}

// As at start-up: no loop, only the shared part, its slots not reserved.
class RunStatusOnly : public ::testing::Test {
 protected:
  RunnerShared shared{testRunnerBounds()};
};

TEST_F(RunStatusOnly, ReportsHowTheChildEnded) {
  const std::vector<StatusRun> runs = {
      {{"true", {}}, ""},
      {{"false", {}}, "exit status 1"},
      {shell("echo lost; echo lost too >&2; exit 255"), "exit status 255"},
      {shell("kill -TERM $$"), "signal: terminated"},
      {shell("kill -USR1 $$"), "signal: user defined signal 1"},
      {shell("kill -40 $$"), "signal 40"},
      {{"no-such-program-here", {}},
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
  };
  for (const StatusRun& run : runs) {
    if (kEmulated && run.err == "signal 40") continue;
    SCOPED_TRACE(run.cmd.args.empty() ? run.cmd.name : run.cmd.args.back());
    EXPECT_EQ(runStatusOnly(shared, run.cmd).text, run.err);
  }
  EXPECT_TRUE(noChildLeft());
}

TEST_F(RunStatusOnly, StandardDescriptorsAreTheNullDevice) {
  // $$ stays the shell's own pid inside $(...), so readlink sees the shell's descriptors and not
  // the substitution's pipe. The exit status tells which one is wrong: 3 means descriptor 2.
  EXPECT_EQ(runStatusOnly(
                shared, shell("for fd in 0 1 2; do "
                              "[ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit $((fd+1)); "
                              "done"))
                .text,
            "");
}

TEST_F(RunStatusOnly, ArgumentsArePassedAsGiven) {
  // After -c and the script, sh takes the next argument as $0, so "zero" is not counted and $# is
  // 2: "a b" unsplit, and the empty one kept.
  HostCommand cmd{"sh",
                  {"-c", "[ \"$0\" = zero ] && [ $# = 2 ] && [ \"$1\" = 'a b' ] && [ -z \"$2\" ]",
                   "zero", "a b", ""}};
  EXPECT_EQ(runStatusOnly(shared, cmd).text, "");
}

struct ExecCase {
  const char* file;
  const char* contents;
  const char* cause;
};

TEST_F(RunStatusOnly, FileThatCannotBeStartedGivesForkExec) {
  const std::vector<ExecCase> cases = {
      {"textfile", "hello\n", "exec format error"},
      {"emptyfile", "", "exec format error"},
      {"badinterpreter", "#!/nonexistent/interpreter\n", "no such file or directory"},
  };
  TempDir dir;
  // With the files' directory as the whole PATH and mode 0755 on each, the lookup succeeds and the
  // failure comes from exec.
  ScopedEnv path("PATH", dir.path().c_str());
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.file);
    dir.writeFile(c.file, c.contents, 0755);
    EXPECT_EQ(runStatusOnly(shared, {c.file, {}}).text,
              "fork/exec " + dir.at(c.file) + ": " + c.cause);
  }
  EXPECT_TRUE(noChildLeft());
}

}  // namespace
