#pragma once
// Runs of a host program shared by the requests waiting for them, across every
// loop: a request joins its program's run that has not started yet, or leads a
// new one; a started run takes no one new, so no reply is older than its
// request. Its encoded reply is held once and read by each reader. The last
// reader to go ends the run, as a gone client ends its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/claim.h"
#include "base/intrusive_list.h"
#include "base/shared_budget.h"
#include "loop/alarm.h"
#include "loop/event_loop.h"
#include "loop/mailbox.h"
#include "loop/task.h"
#include "loop/watch.h"

// An encoded reply that connections on any loop send at once: immutable once
// shared, its memory claimed until the last of them lets go.
struct SharedReply {
  explicit SharedReply(SharedBudget& budget) : claim(budget) {}
  std::string bytes;
  Claim<SharedBudget> claim;
};
using SharedReplyRef = std::shared_ptr<const SharedReply>;

struct SharedRunBounds {
  // Runs of one program at once, so a herd costs at most inFlight runs per
  // run's duration.
  uint32_t inFlight;
  // Once a run of it has ended, another starts only 1 / startShare of that
  // run's duration after the latest start: requests that come meanwhile share
  // it, and no more than that share of a run is added to anyone's wait.
  uint32_t startShare;
};

class SharedRun;
class RunReader;

class SharedRuns {
 public:
  enum Program : uint8_t { users, sambaStatus, kPrograms };

  explicit SharedRuns(SharedRunBounds bounds) : bounds_(bounds) {}
  SharedRuns(const SharedRuns&) = delete;
  SharedRuns& operator=(const SharedRuns&) = delete;

  // `reader` joins the program's run that has not started, if there is one
  // (true); otherwise `lead` becomes the program's new run (false), led by the
  // caller, started at once when it may be.
  bool joinOrLead(Program program, RunReader& reader, SharedRun& lead);

 private:
  friend class SharedRun;
  friend class RunReader;
  using Clock = std::chrono::steady_clock;

  struct Runs {
    SharedRun* pending = nullptr;  // the run that takes readers still
    uint32_t inFlight = 0;
    Clock::time_point lastStart{};
    std::optional<Clock::duration> lastDuration;  // of the last run that ended
  };

  // How long a pending run must still wait: zero when it may start now,
  // nullopt when only the end of a run in flight lets it.
  std::optional<Clock::duration> startDelay(const Runs& runs, Clock::time_point now) const;

  const SharedRunBounds bounds_;
  std::mutex lock_;
  Runs runs_[kPrograms];
};

// A request that joined another's run, in its coroutine frame on its loop,
// which is reached through `mailbox` (the loop's own, outliving the request).
class RunReader {
 public:
  RunReader(SharedRuns& runs, EventLoop& loop, Mailbox& mailbox)
      : runs_(runs), mailbox_(mailbox), ready_(loop) {}
  ~RunReader();
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  // The run's reply, once it has ended; nullptr when the client went first
  // (`connection` hung up): it has then left the run.
  Async<SharedReplyRef> reply(Watch& connection);

 private:
  friend class SharedRuns;
  friend class SharedRun;
  // Under the lock.
  void leave();

  SharedRuns& runs_;
  Mailbox& mailbox_;
  Alarm ready_;  // expired on this loop once the reply is there
  Posting readyPosting_{ready_};
  SharedRun* run_ = nullptr;  // while it waits for that run
  SharedReplyRef reply_;
  ListHook<RunReader> hook_;
};

// A run led by one request, in its coroutine frame on its loop, with its
// readers: the leader's client while it is there, and those that joined.
class SharedRun {
 public:
  // `abandon` ends the program once it runs (the runner watches it); it is
  // expired here when the last reader goes, and by the stop. `mailbox` is the
  // loop's, as for a reader.
  SharedRun(SharedRuns& runs, EventLoop& loop, Mailbox& mailbox, Alarm& abandon);
  ~SharedRun();
  SharedRun(const SharedRun&) = delete;
  SharedRun& operator=(const SharedRun&) = delete;

  // Waits until the run may start, and starts it (true); false when every
  // reader went first, and nothing is to run. Then the leader's client is
  // watched (on `connection`) until the reply is published.
  Async<bool> started(Watch& connection);
  // Hands `reply` to every reader still there (nullptr: none for anyone) and
  // ends the run; whether the leader's own client is still there.
  bool publish(const SharedReplyRef& reply);

 private:
  friend class SharedRuns;
  friend class RunReader;
  enum class State : uint8_t { idle, pending, running, done };

  // Under the lock: it takes no one new from now on.
  void start();
  // Under the lock: a reader (or the leader's client) has gone.
  void readerGone();
  // Watches the leader's client while the program runs.
  OwnedTask watchLeader(Watch& connection);

  SharedRuns& runs_;
  Mailbox& mailbox_;
  SharedRuns::Runs* program_ = nullptr;
  State state_ = State::idle;
  bool leaderThere_ = true;
  uint32_t readers_ = 1;  // with the leader's client
  IntrusiveList<RunReader, &RunReader::hook_> joined_;
  SharedRuns::Clock::time_point startedAt_{};
  Alarm start_;  // expired when the run may start, or when a reader went
  Posting startPosting_{start_};
  Alarm& abandon_;
  Posting abandonPosting_{abandon_};
  OwnedTask leaderWatch_;
};
