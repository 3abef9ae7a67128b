#include "actions/host_queries.h"

#include <utility>

#include "runner/host_command.h"

Response responseFromRun(RunOutput run) {
  Response result;
  if (run.err) {
    result.Error = std::move(run.err.text);
  } else {
    result.Success = true;
    result.Data = std::move(run.output);
  }
  return result;
}

Async<Response> getUsers(EventLoop& loop, const RunLimits& limits, Timer* abandon) {
  static const HostCommand command{
      "bash", {"-c", "getent passwd | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}'"}};
  co_return responseFromRun(co_await runCombined(loop, command, limits, abandon));
}

Async<Response> getSambaStatus(EventLoop& loop, const RunLimits& limits, Timer* abandon) {
  static const HostCommand command{"smbstatus", {"-f"}};
  co_return responseFromRun(co_await runCombined(loop, command, limits, abandon));
}
