#include "handler/dispatch.h"

#include "actions/host_queries.h"
#include "handler/create_user.h"

Async<Response> dispatch(EventLoop& loop, const Command& cmd, const RunLimits& limits,
                         Timer* abandon) {
  if (cmd.Action == "get_users") co_return co_await getUsers(loop, limits, abandon);
  if (cmd.Action == "create_user") co_return createUser(cmd.Params);
  if (cmd.Action == "get_samba_status") co_return co_await getSambaStatus(loop, limits, abandon);
  co_return Response{};
}
