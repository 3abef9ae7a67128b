#include "handler/dispatch.h"

#include <string_view>

#include "actions/host_queries.h"
#include "handler/create_user.h"

namespace {

constexpr std::string_view kCreateUser = "create_user";
constexpr std::string_view kGetUsers = "get_users";
constexpr std::string_view kGetSambaStatus = "get_samba_status";
// The reader does not decode an action longer than any of these.
static_assert(kCreateUser.size() <= kLongestActionName && kGetUsers.size() <= kLongestActionName &&
              kGetSambaStatus.size() <= kLongestActionName);

}  // namespace

Async<std::optional<Response>> dispatch(EventLoop& loop, const Command& cmd, const HostRun& run) {
  if (cmd.Action == kCreateUser) co_return createUser(cmd.Params);
  const bool users = cmd.Action == kGetUsers;
  if (!users && cmd.Action != kGetSambaStatus) co_return Response{};
  // Held until the program has ended; it goes with this frame.
  RunTicket ticket(run.gate, loop, run.uid, run.abandon);
  Admission admission = co_await ticket.admitted(run.connection);
  if (admission.kind == Admission::gone) co_return std::nullopt;
  if (admission.kind == Admission::refused) {
    Response refused;
    refused.Error = std::move(admission.text);
    co_return refused;
  }
  if (users) co_return co_await getUsers(loop, run.limits, &run.abandon);
  co_return co_await getSambaStatus(loop, run.limits, &run.abandon);
}
