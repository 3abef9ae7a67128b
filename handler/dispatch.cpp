#include "handler/dispatch.h"

#include "actions/host_queries.h"
#include "handler/create_user.h"

Async<std::optional<Response>> dispatch(EventLoop& loop, const Command& cmd, const HostRun& run) {
  if (cmd.Action == "create_user") co_return createUser(cmd.Params);
  const bool users = cmd.Action == "get_users";
  if (!users && cmd.Action != "get_samba_status") co_return Response{};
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
