#include "handler/run_gate.h"

#include <poll.h>

#include <utility>

namespace {

constexpr const char* kStopping = "service is stopping";

// Whether the client has gone entirely, even before its loop has been told:
// the grant and the hang-up may come in the same turn, the grant first.
bool peerHungUp(const Watch& connection) {
  pollfd now{connection.fd(), POLLRDHUP, 0};
  return poll(&now, 1, 0) == 1 && (now.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

RunTicket::RunTicket(RunGate& gate, EventLoop& loop, uid_t uid, Alarm& abandon)
    : gate_(gate), loop_(loop), uid_(uid), wake_(loop), abandonPosting_(abandon) {}

RunTicket::~RunTicket() {
  std::lock_guard<std::mutex> guard(gate_.lock_);
  gate_.leave(*this);
}

Async<Admission> RunTicket::admitted(Watch& connection) {
  {
    std::lock_guard<std::mutex> guard(gate_.lock_);
    if (gate_.stopping_) co_return Admission{Admission::refused, kStopping};
    if (abandonPosting_.alarm->expired()) co_return Admission{Admission::gone, {}};
    Error failed;
    mailbox_ = gate_.mailboxFor(loop_, failed);
    if (mailbox_ == nullptr) co_return Admission{Admission::refused, failed.text};
    RunGate::Account& account = gate_.accounts_[uid_];
    if (gate_.running_ < gate_.bounds_.total && account.waiting.empty() && gate_.mayRun(account)) {
      gate_.grant(account, *this);
      co_return Admission{Admission::granted, {}};
    }
    state_ = State::waiting;
    account.waiting.pushBack(*this);
    if (!gate_.turns_.contains(account)) gate_.turns_.pushBack(account);
    ++gate_.waiting_;
  }
  for (;;) {
    // Also woken by the client's own activity on the socket: then only a
    // hang-up (its abandon alarm expired) ends the wait.
    co_await connection.writable(&wake_);
    bool gone = abandonPosting_.alarm->expired();
    if (!gone && granted()) gone = peerHungUp(connection);  // outside the lock: a system call
    std::lock_guard<std::mutex> guard(gate_.lock_);
    if (state_ == State::granted) {
      // A slot granted to a client that has gone goes on to the next waiter
      // at once: its program would be started only to be killed.
      if (gone) {
        gate_.leave(*this);
        co_return Admission{Admission::gone, {}};
      }
      if (!gate_.stopping_) co_return Admission{Admission::granted, {}};
      gate_.leave(*this);
      co_return Admission{Admission::refused, kStopping};
    }
    if (state_ == State::refused) co_return Admission{Admission::refused, kStopping};
    if (abandonPosting_.alarm->expired()) {
      gate_.leave(*this);
      co_return Admission{Admission::gone, {}};
    }
  }
}

bool RunTicket::granted() const {
  std::lock_guard<std::mutex> guard(gate_.lock_);
  return state_ == State::granted;
}

StopNotice::StopNotice(RunGate& gate, EventLoop& loop, Alarm& alarm) : posting_(alarm) {
  // Only a loop added to the gate has a mailbox to reach it by; on another
  // the alarm keeps its own deadline alone.
  Loop* found = gate.noticesOf(loop);
  if (found != nullptr) {
    std::lock_guard<std::mutex> guard(found->lock);
    // Read under the loop's lock, which endAll() takes after setting it.
    if (!gate.stopping_) {
      found->notices.pushBack(*this);
      loop_ = found;
      return;
    }
  }
  if (gate.stopping_) alarm.expireNow();
}

StopNotice::~StopNotice() {
  if (loop_ == nullptr) return;
  std::lock_guard<std::mutex> guard(loop_->lock);
  loop_->notices.remove(*this);
  loop_->mailbox.withdraw(posting_);
}

RunGate::RunGate(RunBounds bounds) : bounds_(bounds) {}

StopNotice::Loop* RunGate::noticesOf(EventLoop& loop) {
  // Loops are added before any of them runs, so the map no longer changes.
  auto found = noticeLoops_.find(&loop);
  return found == noticeLoops_.end() ? nullptr : found->second.get();
}

RunGate::~RunGate() = default;

void RunGate::addLoop(EventLoop& loop, Mailbox& mailbox) {
  std::lock_guard<std::mutex> guard(lock_);
  mailboxes_[&loop] = &mailbox;
  noticeLoops_.try_emplace(&loop, std::make_unique<StopNotice::Loop>(mailbox));
}

Mailbox* RunGate::mailboxFor(EventLoop& loop, Error& failed) {
  Mailbox*& found = mailboxes_[&loop];
  if (found == nullptr) {
    Result<std::unique_ptr<Mailbox>> made = Mailbox::create(loop);
    if (!made.ok()) {
      mailboxes_.erase(&loop);
      failed = std::move(made.err);
      return nullptr;
    }
    ownMailboxes_.push_back(std::move(made.value));
    found = ownMailboxes_.back().get();
  }
  return found;
}

bool RunGate::mayRun(const Account& account) const {
  return account.running < bounds_.perUser && account.backlog < bounds_.replyBacklogPerUser;
}

void RunGate::grant(Account& account, RunTicket& ticket) {
  ticket.state_ = RunTicket::State::granted;
  ++account.running;
  ++running_;
  runningTickets_.pushBack(ticket);
}

void RunGate::grantWaiters() {
  while (running_ < bounds_.total) {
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
  auto found = accounts_.find(ticket.uid_);
  if (ticket.state_ == RunTicket::State::waiting) {
    found->second.waiting.remove(ticket);
    --waiting_;
    if (found->second.waiting.empty()) turns_.remove(found->second);
  } else if (ticket.state_ == RunTicket::State::granted) {
    runningTickets_.remove(ticket);
    --found->second.running;
    --running_;
  }
  if (ticket.mailbox_ != nullptr) {
    ticket.mailbox_->withdraw(ticket.wakePosting_);
    ticket.mailbox_->withdraw(ticket.abandonPosting_);
  }
  bool freed = ticket.state_ == RunTicket::State::granted;
  ticket.state_ = RunTicket::State::idle;
  if (found != accounts_.end()) forgetIfIdle(found->first, found->second);
  if (freed) grantWaiters();
}

void RunGate::forgetIfIdle(uid_t uid, Account& account) {
  if (account.running == 0 && account.backlog == 0 && account.waiting.empty()) accounts_.erase(uid);
}

void RunGate::endAll() {
  std::lock_guard<std::mutex> guard(lock_);
  stopping_ = true;
  while (Account* account = turns_.front()) {
    while (RunTicket* ticket = account->waiting.front()) {
      account->waiting.remove(*ticket);
      --waiting_;
      ticket->state_ = RunTicket::State::refused;
      ticket->mailbox_->post(ticket->wakePosting_);
    }
    turns_.remove(*account);
  }
  for (RunTicket* ticket = runningTickets_.front(); ticket != nullptr;
       ticket = IntrusiveList<RunTicket, &RunTicket::hook_>::next(*ticket)) {
    ticket->mailbox_->post(ticket->abandonPosting_);
  }
  for (auto& [loop, notices] : noticeLoops_) {
    std::lock_guard<std::mutex> loopGuard(notices->lock);
    for (StopNotice* notice = notices->notices.front(); notice != nullptr;
         notice = IntrusiveList<StopNotice, &StopNotice::hook_>::next(*notice)) {
      notices->mailbox.post(notice->posting_);
    }
  }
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
  bool wasBlocked = account.backlog >= bounds_.replyBacklogPerUser;
  account.backlog -= bytes;
  bool unblocked = wasBlocked && account.backlog < bounds_.replyBacklogPerUser;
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
