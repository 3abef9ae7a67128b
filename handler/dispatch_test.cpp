/*
 * Sends commands through the real dispatch on a runner's loop and compares the encoded replies.
 * Each command gets its own gate, stop, shared runs and socket pair, all living in one coroutine's
 * frame, so no slot or shared run carries over from one case to the next. The coroutine writes its
 * result through references into its caller's frame, which runs the loop until the reply is there.
 */
#include "handler/dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>

#include "base/unique_fd.h"
#include "loop/mailbox.h"
#include "protocol/writer.h"
#include "runner/test_support.h"

namespace {

DetachedTask awaitDispatch(ChildRunner& runner, const Command& cmd, std::string& out, bool& done) {
  EventLoop& loop = runner.loop;
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  const UniqueFd service(ends[0]);
  // Held open until the coroutine ends: a closed client end would count as a hang-up, and a host
  // query would then give no reply.
  const UniqueFd client(ends[1]);
  Result<std::unique_ptr<Mailbox>> mailbox = Mailbox::create(loop);
  EXPECT_TRUE(mailbox.ok()) << mailbox.err.text;
  RunGate gate({1, 1, 1024});
  // Needed before the dispatch, since a ticket looks up its loop's mailbox with at(), which throws
  // for a loop that was not added.
  gate.addLoop(loop, *mailbox.value);
  Stop stop;
  stop.addLoop(loop, *mailbox.value);
  Alarm abandon(loop);
  Watch connection(loop, service.get());
  const RunLimits limits{1024};
  SharedBudget outputs(1024 * 1024);
  SharedRuns shared({1, 16});
  std::optional<Reply> got = co_await dispatch(
      loop, cmd, HostRun{runner, gate, shared, stop, 0, connection, abandon, limits, outputs});
  EXPECT_TRUE(got.has_value());
  // Copied, because bytes() is only a view into the reply, which goes with this frame.
  out = got ? std::string(got->bytes()) : "<no reply>";
  done = true;
  loop.stop();
}

std::string runDispatch(const Command& cmd) {
  TestRunner test;
  std::string out;
  bool done = false;
  awaitDispatch(test.runner, cmd, out, done);
  // A dispatch that never had to wait, such as one for an unknown action, has finished by now and
  // leaves nothing to run the loop for.
  if (!done) test.loop->run();
  return out;
}

// With nothing on PATH each host query fails naming its program, which shows
// where the dispatch sent the request without running anything.
TEST(DispatchTest, MatchesTheWholeActionByteForByte) {
  const char* path = getenv("PATH");
  const std::string savedPath = path != nullptr ? path : "";
  setenv("PATH", "", 1);

  struct Case {
    std::string action;
    bool success;
    std::string error;
  };
  // The near misses differ by case, a space, a newline or a trailing NUL; that last one is built
  // with an explicit length of 10, as a plain literal would end at the NUL and match.
  const Case cases[] = {
      {"get_users", false, "exec: \"bash\": executable file not found in $PATH"},
      {"get_samba_status", false, "exec: \"smbstatus\": executable file not found in $PATH"},
      {"create_user", false, "parameter \"username\" must be a string"},
      {"", false, ""},
      {"nothing", false, ""},
      {"GET_USERS", false, ""},
      {"Get_Users", false, ""},
      {"get-users", false, ""},
      {"get_users ", false, ""},
      {" get_users", false, ""},
      {std::string("get_users\0", 10), false, ""},
      {"create_user\n", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runDispatch(Command{c.action, std::nullopt}),
              encodeResponse(Response{c.success, std::nullopt, c.error}))
        << c.action;
  }

  EXPECT_EQ(
      runDispatch(Command{"create_user", CreateUserParams{ValueKind::string, ValueKind::string,
                                                          ValueKind::boolean}}),
      "{\"success\":true,\"data\":null}\n");

  setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
