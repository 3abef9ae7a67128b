#pragma once
// Lets any thread expire an alarm of one loop: the alarm is queued under a lock
// and the loop is woken through an eventfd it watches, then expires it on its
// own thread, which resumes whoever waits with it. This is how work shared by
// all loops (run slots, the stop) reaches a coroutine that lives on one; it is
// the loop's one wake-up descriptor, made by whoever makes the loop.

#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/intrusive_list.h"
#include "base/unique_fd.h"
#include "loop/event_loop.h"
#include "loop/task.h"

class Alarm;

// One alarm's place in a mailbox, kept by whoever posts it, so that posting
// never allocates.
struct Posting {
  explicit Posting(Alarm& t) : alarm(&t) {}
  Alarm* alarm;
  ListHook<Posting> hook;  // in the mailbox while posted
};

class Mailbox {
 public:
  // Made on the loop's own thread, or before that thread runs the loop; it
  // serves until it goes, which must be before the loop does.
  static Result<std::unique_ptr<Mailbox>> create(EventLoop& loop);
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Any thread: the posting's alarm, of this mailbox's loop, expires there
  // soon. Posting it again before then changes nothing.
  void post(Posting& posting);
  // The loop's thread only, before a posting (or its alarm) goes: it is not expired then.
  void withdraw(Posting& posting);

 private:
  Mailbox(EventLoop& loop, int eventFd) : loop_(loop), event_(eventFd) {}
  OwnedTask serve();
  void expirePosted();

  EventLoop& loop_;
  UniqueFd event_;
  std::mutex lock_;
  IntrusiveList<Posting, &Posting::hook> posted_;  // in order of posting
  // Its frame goes with the mailbox, before the eventfd it watches.
  OwnedTask serving_;
  int refused_ = 0;  // why epoll refused the eventfd, if it did
};
