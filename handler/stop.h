#pragma once
// The service's orderly stop as every loop learns of it, in two steps: its
// beginning (the loops stop accepting), then the end of its grace (whatever
// still waits ends at once: for its request, a run slot, its program, a peer
// that does not read). Made by service/ with the loops and passed down beside
// the limits; a Notice links an alarm of one loop to a step, which expires it
// there.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/intrusive_list.h"
#include "loop/alarm.h"
#include "loop/event_loop.h"
#include "loop/mailbox.h"

class Stop {
  struct Loop;

 public:
  enum Step { begun, graceOver };

  Stop() = default;
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Before any loop runs: `loop` is reached through `mailbox`, its own, which
  // outlives every Notice on it. The set of loops then stays fixed, so a
  // Notice finds its loop without a lock.
  void addLoop(EventLoop& loop, Mailbox& mailbox);

  // Any thread, each step once: every Notice of `step` expires its alarm on
  // its own loop.
  void take(Step step);
  bool taken(Step step) const { return taken_[step].load(std::memory_order_acquire); }

  // Each loop's accept task says when it has ended; then no loop accepts.
  void acceptingEnded() { acceptsEnded_.fetch_add(1, std::memory_order_release); }
  bool anyAccepts() const;

  // While it lives, `alarm` (of a loop added) expires when `step` is taken;
  // at once when it was taken already. Linked under its own loop's lock, not
  // one of all loops: every connection makes one, and loops must not contend.
  class Notice {
   public:
    Notice(Stop& stop, EventLoop& loop, Alarm& alarm, Step step);
    ~Notice();
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;

   private:
    friend class Stop;
    Posting posting_;
    Loop* loop_ = nullptr;  // nullptr when not linked
    Step step_;
    ListHook<Notice> hook_;
  };

 private:
  struct Loop {
    explicit Loop(Mailbox& m) : mailbox(m) {}
    Mailbox& mailbox;
    std::mutex lock;
    IntrusiveList<Notice, &Notice::hook_> notices[2];  // by step
  };
  friend class Notice;

  std::unordered_map<EventLoop*, std::unique_ptr<Loop>> loops_;
  std::atomic<bool> taken_[2] = {false, false};
  std::atomic<size_t> acceptsEnded_{0};
};
