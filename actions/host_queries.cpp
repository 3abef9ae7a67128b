#include "actions/host_queries.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/writer.h"
#include "runner/host_command.h"

namespace {

// The output is escaped into the reply as it arrives, all the way, so that the
// run holds the reply alone (the runner reads through one buffer per loop),
// and the reply is ready to send once the program ends; its first room is
// sized by the program's last output on this loop.
Async<std::string> streamRun(ChildRunner& runner, const HostCommand& command,
                             const RunLimits& limits, Alarm* abandon, Claim<SharedBudget>& claim) {
  Error failed;
  {
    StreamedReply reply(limits.maxOutputBytes, claim, runner.lastOutputs.of(command.name));
    CombinedRun run(runner, command, limits, abandon);
    while (std::optional<std::string_view> piece = co_await run.next()) {
      if (!reply.append(*piece)) run.refuse();
    }
    failed = co_await run.finish();
    if (!failed) co_return reply.finish();
  }
  claim.set(0);  // the reply made so far is gone
  co_return encodeResponse(Response{false, std::nullopt, std::move(failed.text)});
}

}  // namespace

Async<std::string> getUsers(ChildRunner& runner, const RunLimits& limits, Alarm* abandon,
                            Claim<SharedBudget>& claim) {
  static const HostCommand command{
      "bash", {"-c", "getent passwd | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}'"}};
  co_return co_await streamRun(runner, command, limits, abandon, claim);
}

Async<std::string> getSambaStatus(ChildRunner& runner, const RunLimits& limits, Alarm* abandon,
                                  Claim<SharedBudget>& claim) {
  static const HostCommand command{"smbstatus", {"-f"}};
  co_return co_await streamRun(runner, command, limits, abandon, claim);
}
