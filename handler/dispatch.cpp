#include "handler/dispatch.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "actions/host_queries.h"
#include "handler/create_user.h"
#include "protocol/writer.h"

namespace {

constexpr std::string_view kCreateUser = "create_user";
constexpr std::string_view kGetUsers = "get_users";
constexpr std::string_view kGetSambaStatus = "get_samba_status";
// The reader does not decode an action longer than any of these.
static_assert(kCreateUser.size() <= kLongestActionName && kGetUsers.size() <= kLongestActionName &&
              kGetSambaStatus.size() <= kLongestActionName);

// Points the watch's hang-up at `gone` while it lives, on every way out.
class HangUpLink {
 public:
  HangUpLink(Watch& watch, Alarm& gone) : watch_(watch) { watch_.expireOnHangUp(&gone); }
  ~HangUpLink() { watch_.expireOnHangUp(nullptr); }
  HangUpLink(const HangUpLink&) = delete;
  HangUpLink& operator=(const HangUpLink&) = delete;

 private:
  Watch& watch_;
};

Reply encoded(const Response& result) {
  return Reply{encodeResponse(result), nullptr};
}

// Admitted by the gate as every run is, then it joins its program's run that
// has not started, or leads a new one, whose reply every reader shares.
Async<std::optional<Reply>> hostQuery(EventLoop& loop, SharedRuns::Program program,
                                      const HostRun& run) {
  std::optional<RunTicket> ticket(std::in_place, run.gate, run.stop, loop, run.uid, run.abandon);
  {
    // A client that has gone entirely ends its wait for a slot; one that only
    // shut down its writing side is still answered. An answer made at once
    // needs no registration with epoll.
    const HangUpLink link(run.connection, run.abandon);
    Admission admission = co_await ticket->admitted(run.connection);
    if (admission.kind == Admission::gone) co_return std::nullopt;
    if (admission.kind == Admission::refused) {
      co_return encoded(Response{false, std::nullopt, std::move(admission.text)});
    }
  }
  // From here each reader watches its own client, and the run ends early only
  // when the last of them has gone (or at the stop).
  if (run.connection.hungUp()) co_return std::nullopt;
  RunReader reader(run.shared, loop, ticket->mailbox());
  SharedRun lead(run.shared, loop, ticket->mailbox(), run.abandon);
  if (run.shared.joinOrLead(program, reader, lead)) {
    ticket.reset();  // a shared run holds one slot, its leader's
    SharedReplyRef reply = co_await reader.reply(run.connection);
    if (!reply) co_return std::nullopt;
    co_return Reply{{}, std::move(reply)};
  }
  // The end of the stop's grace ends the program.
  const Stop::Notice endsRun(run.stop, loop, run.abandon, Stop::graceOver);
  if (!co_await lead.started(run.connection)) co_return std::nullopt;
  auto reply = std::make_shared<SharedReply>(run.outputs);
  // Not a conditional expression: g++ 12 miscompiles a co_await inside one.
  if (run.stop.taken(Stop::graceOver)) {
    // It came while the run waited to start.
    reply->bytes = encodeResponse(Response{false, std::nullopt, "service is stopping"});
  } else if (program == SharedRuns::users) {
    reply->bytes = co_await getUsers(run.runner, run.limits, &run.abandon, reply->claim);
  } else {
    reply->bytes = co_await getSambaStatus(run.runner, run.limits, &run.abandon, reply->claim);
  }
  if (!lead.publish(reply)) co_return std::nullopt;
  co_return Reply{{}, std::move(reply)};
}

}  // namespace

Async<std::optional<Reply>> dispatch(EventLoop& loop, const Command& cmd, const HostRun& run) {
  if (cmd.Action == kCreateUser) co_return encoded(createUser(cmd.Params));
  const bool users = cmd.Action == kGetUsers;
  if (!users && cmd.Action != kGetSambaStatus) co_return encoded(Response{});
  co_return co_await hostQuery(loop, users ? SharedRuns::users : SharedRuns::sambaStatus, run);
}
