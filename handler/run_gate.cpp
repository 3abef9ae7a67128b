/*
 * Grants run slots under one lock shared by all loops. A ticket either takes a slot at once or
 * joins its user's queue and sleeps on its own loop; whoever later frees a slot or drains a
 * backlog picks the next ticket, counts it as running and posts a wake-up to its loop's mailbox.
 * The woken coroutine then decides whether to keep the slot or hand it on. The private helpers of
 * the gate expect the lock to be held already.
 */
#include "handler/run_gate.h"

#include <poll.h>

#include <utility>

namespace {

constexpr const char* kStopping = "service is stopping";

// Whether the client has gone entirely, even before its loop has been told:
// the grant and the hang-up may come in the same turn, the grant first.
bool peerHungUp(const Watch& connection) {
  // POLLRDHUP alone, a client that only shut down its writing side, does not count as gone. The
  // zero timeout keeps the loop from blocking.
  pollfd now{connection.fd(), POLLRDHUP, 0};
  return poll(&now, 1, 0) == 1 && (now.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

RunTicket::RunTicket(RunGate& gate, Stop& stop, EventLoop& loop, uid_t uid, Alarm& abandon)
    : gate_(gate), stop_(stop), loop_(loop), uid_(uid), abandon_(abandon), wake_(loop) {}

// Also runs after admitted() has already left the gate; the state is idle then, so no count is
// lowered twice.
RunTicket::~RunTicket() {
  std::lock_guard<std::mutex> guard(gate_.lock_);
  gate_.leave(*this);
}

Async<Admission> RunTicket::admitted(Watch& connection) {
  {
    std::lock_guard<std::mutex> guard(gate_.lock_);
    if (stop_.taken(Stop::graceOver)) co_return Admission{Admission::refused, kStopping};
    if (abandon_.expired()) co_return Admission{Admission::gone, {}};
    mailbox_ = gate_.mailboxes_.at(&loop_);
    RunGate::Account& account = gate_.accounts_[uid_];
    // A newcomer never overtakes an earlier request of its own user, even when a slot is free.
    if (gate_.running_ < gate_.bounds_.total && account.waiting.empty() && gate_.mayRun(account)) {
      gate_.grant(account, *this);
      co_return Admission{Admission::granted, {}};
    }
    state_ = State::waiting;
    account.waiting.pushBack(*this);
    // A user stands in the turns once, however many of its requests wait.
    if (!gate_.turns_.contains(account)) gate_.turns_.pushBack(account);
    ++gate_.waiting_;
  }
  for (;;) {
    // Also woken by the client's own activity on the socket: then only a
    // hang-up (its abandon alarm expired) ends the wait.
    co_await connection.writable(&wake_);
    bool gone = abandon_.expired();
    if (!gone && granted()) gone = peerHungUp(connection);  // outside the lock: a system call
    std::lock_guard<std::mutex> guard(gate_.lock_);
    const bool stopping = stop_.taken(Stop::graceOver);
    if (state_ == State::granted) {
      // A slot granted to a client that has gone goes on to the next waiter
      // at once: its program would be started only to be killed.
      if (gone) {
        // Leaving grants the slot to the next waiter before this coroutine returns.
        gate_.leave(*this);
        co_return Admission{Admission::gone, {}};
      }
      if (!stopping) co_return Admission{Admission::granted, {}};
      gate_.leave(*this);
      co_return Admission{Admission::refused, kStopping};
    }
    if (stopping) {
      gate_.leave(*this);
      co_return Admission{Admission::refused, kStopping};
    }
    if (abandon_.expired()) {
      gate_.leave(*this);
      co_return Admission{Admission::gone, {}};
    }
  }
}

bool RunTicket::granted() const {
  std::lock_guard<std::mutex> guard(gate_.lock_);
  return state_ == State::granted;
}

RunGate::RunGate(RunBounds bounds) : bounds_(bounds) {}

RunGate::~RunGate() = default;

void RunGate::addLoop(EventLoop& loop, Mailbox& mailbox) {
  std::lock_guard<std::mutex> guard(lock_);
  mailboxes_[&loop] = &mailbox;
}

bool RunGate::mayRun(const Account& account) const {
  return account.running < bounds_.perUser && account.backlog < bounds_.replyBacklogPerUser;
}

// Counted here, not when the ticket wakes, so the slot cannot be given out twice in between.
void RunGate::grant(Account& account, RunTicket& ticket) {
  ticket.state_ = RunTicket::State::granted;
  ++account.running;
  ++running_;
}

void RunGate::grantWaiters() {
  while (running_ < bounds_.total) {
    // Users at their own bound are passed over but keep their place. With 3 slots, 2 per user and
    // turns a, b, c: when a's first run ends, a gets the slot and the turns become b, c, a; when
    // b's ends, b gets it, leaving c, a, b; the next slot goes to c.
    Account* next = turns_.front();
    while (next != nullptr && !mayRun(*next))
      next = IntrusiveList<Account, &Account::turnHook>::next(*next);
    if (next == nullptr) return;
    RunTicket& ticket = *next->waiting.front();
    next->waiting.remove(ticket);
    --waiting_;
    // Its turn is used: it goes to the back, behind every other waiting user.
    turns_.remove(*next);
    if (!next->waiting.empty()) turns_.pushBack(*next);
    grant(*next, ticket);
    ticket.mailbox_->post(ticket.wakePosting_);
  }
}

void RunGate::leave(RunTicket& ticket) {
  // Can be missing only for an idle ticket: a waiting or granted one keeps its account from being
  // erased.
  auto found = accounts_.find(ticket.uid_);
  if (ticket.state_ == RunTicket::State::waiting) {
    found->second.waiting.remove(ticket);
    --waiting_;
    if (found->second.waiting.empty()) turns_.remove(found->second);
  } else if (ticket.state_ == RunTicket::State::granted) {
    --found->second.running;
    --running_;
  }
  // The posting is a member of the ticket, so it must be out of the mailbox before the ticket is
  // destroyed.
  if (ticket.mailbox_ != nullptr) ticket.mailbox_->withdraw(ticket.wakePosting_);
  bool freed = ticket.state_ == RunTicket::State::granted;
  ticket.state_ = RunTicket::State::idle;
  if (found != accounts_.end()) forgetIfIdle(found->first, found->second);
  if (freed) grantWaiters();
}

// An account may go only when nothing is queued, as its tickets and its place in the turns are
// linked through it.
void RunGate::forgetIfIdle(uid_t uid, Account& account) {
  if (account.running == 0 && account.backlog == 0 && account.waiting.empty()) accounts_.erase(uid);
}

void RunGate::chargeBacklog(uid_t uid, size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  accounts_[uid].backlog += bytes;
}

void RunGate::releaseBacklog(uid_t uid, size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = accounts_.find(uid);
  if (found == accounts_.end()) return;
  Account& account = found->second;
  // Only a drop from at or above the bound to below it can let a waiter run: with a bound of 100,
  // going from 100 to 99 does, from 99 to 50 does not.
  bool wasBlocked = account.backlog >= bounds_.replyBacklogPerUser;
  account.backlog -= bytes;
  bool unblocked = wasBlocked && account.backlog < bounds_.replyBacklogPerUser;
  // May erase `account`, so it is not touched after this.
  forgetIfIdle(uid, account);
  if (unblocked) grantWaiters();
}

uint32_t RunGate::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

uint32_t RunGate::waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}
