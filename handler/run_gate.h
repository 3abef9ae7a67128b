#pragma once
// Host-program runs at once, counted per peer user id and in all, shared by
// every loop, beside each user's reply bytes still waiting for a slow reader.
// A request past a bound waits in its own user's queue, in order of arrival;
// a freed slot goes to the users in turn (round robin), so one user's hung
// programs cannot keep another user waiting. A user whose reply backlog is
// past its bound gets no new run until it drains. At the end of the stop's
// grace a request still waiting is refused with "service is stopping".

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/intrusive_list.h"
#include "handler/stop.h"
#include "loop/alarm.h"
#include "loop/event_loop.h"
#include "loop/mailbox.h"
#include "loop/task.h"
#include "loop/watch.h"

struct RunBounds {
  uint32_t perUser;
  uint32_t total;
  size_t replyBacklogPerUser;
};

class RunGate;

struct Admission {
  enum Kind { granted, refused, gone };
  Kind kind;
  std::string text;  // why it was refused
};

// One request's claim on a run slot, in its coroutine's frame on one loop:
// first its place in the queue, then its slot. Both are given back (and the
// slot passed on) when it goes, on every path.
class RunTicket {
 public:
  // `abandon` expires when the client has gone.
  RunTicket(RunGate& gate, Stop& stop, EventLoop& loop, uid_t uid, Alarm& abandon);
  ~RunTicket();
  RunTicket(const RunTicket&) = delete;
  RunTicket& operator=(const RunTicket&) = delete;

  // Waits for a slot. `connection` watches the client's socket, so that a
  // client that goes entirely ends the wait ("gone": nothing ran, nothing to
  // answer); a slot granted once it has gone is passed on.
  Async<Admission> admitted(Watch& connection);
  // Its loop's mailbox, once admitted: the way from other threads to its loop.
  Mailbox& mailbox() const { return *mailbox_; }

 private:
  friend class RunGate;
  enum class State { idle, waiting, granted };
  bool granted() const;

  RunGate& gate_;
  Stop& stop_;
  EventLoop& loop_;
  uid_t uid_;
  Alarm& abandon_;
  Alarm wake_;  // expired on this loop when the gate has granted, or at the stop's end
  Posting wakePosting_{wake_};
  Stop::Notice stopWakes_{stop_, loop_, wake_, Stop::graceOver};
  Mailbox* mailbox_ = nullptr;
  State state_ = State::idle;
  ListHook<RunTicket> hook_;  // in its user's queue while waiting
};

class RunGate {
 public:
  explicit RunGate(RunBounds bounds);
  ~RunGate();
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  // Before its first request: `loop` is reached through `mailbox`, its own,
  // which outlives every request on it.
  void addLoop(EventLoop& loop, Mailbox& mailbox);

  // `uid`'s reply bytes waiting for their readers grow or shrink by the change.
  void chargeBacklog(uid_t uid, size_t bytes);
  void releaseBacklog(uid_t uid, size_t bytes);

  uint32_t running() const;
  uint32_t waiting() const;

 private:
  friend class RunTicket;
  struct Account {
    uint32_t running = 0;
    size_t backlog = 0;
    IntrusiveList<RunTicket, &RunTicket::hook_> waiting;
    ListHook<Account> turnHook;  // in the turns while it has waiting requests
  };

  bool mayRun(const Account& account) const;
  // A freed slot or a drained backlog: grant waiters, users in turn, while slots are left.
  void grantWaiters();
  void grant(Account& account, RunTicket& ticket);
  void leave(RunTicket& ticket);
  void forgetIfIdle(uid_t uid, Account& account);

  const RunBounds bounds_;
  mutable std::mutex lock_;
  uint32_t running_ = 0;
  uint32_t waiting_ = 0;
  std::unordered_map<uid_t, Account> accounts_;  // node-based: an account never moves
  IntrusiveList<Account, &Account::turnHook> turns_;
  std::unordered_map<EventLoop*, Mailbox*> mailboxes_;
};

// One user's reply bytes not yet taken by their peers, the budget a reply's
// Claim charges while they wait. It never refuses: a user past its bound gets
// no new run instead.
struct ReplyBacklog {
  RunGate& gate;
  uid_t uid;
  bool claim(size_t bytes) {
    gate.chargeBacklog(uid, bytes);
    return true;
  }
  void release(size_t bytes) { gate.releaseBacklog(uid, bytes); }
};
