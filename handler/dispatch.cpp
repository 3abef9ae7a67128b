#include "handler/dispatch.h"

#include <string>
#include <string_view>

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

}  // namespace

Async<std::optional<std::string>> dispatch(EventLoop& loop, const Command& cmd,
                                           const HostRun& run) {
  if (cmd.Action == kCreateUser) co_return encodeResponse(createUser(cmd.Params));
  const bool users = cmd.Action == kGetUsers;
  if (!users && cmd.Action != kGetSambaStatus) co_return encodeResponse(Response{});
  // A client that has gone entirely ends its run or its wait for one; one that
  // only shut down its writing side is still answered. Only a run watches for
  // that: an answer made at once needs no registration with epoll.
  const HangUpLink link(run.connection, run.abandon);
  // Held until the program has ended; it goes with this frame.
  RunTicket ticket(run.gate, run.stop, loop, run.uid, run.abandon);
  Admission admission = co_await ticket.admitted(run.connection);
  if (admission.kind == Admission::gone) co_return std::nullopt;
  if (admission.kind == Admission::refused) {
    co_return encodeResponse(Response{false, std::nullopt, std::move(admission.text)});
  }
  // The end of the stop's grace ends the program.
  const Stop::Notice endsRun(run.stop, loop, run.abandon, Stop::graceOver);
  if (users) co_return co_await getUsers(run.runner, run.limits, &run.abandon, run.reply);
  co_return co_await getSambaStatus(run.runner, run.limits, &run.abandon, run.reply);
}
