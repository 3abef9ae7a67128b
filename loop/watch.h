#pragma once
// One descriptor watched on one loop, edge-triggered. It is registered on the
// first wait and removed when the Watch goes; it neither owns nor closes the
// descriptor, so destroy it before closing. Readiness that arrives while nobody
// waits is remembered: try the system call first, await on EAGAIN, then retry.
// One coroutine waits on a watch at a time.

#include <sys/epoll.h>

#include <coroutine>
#include <cstdint>

#include "loop/waiter.h"

class EventLoop;
class Alarm;

class Watch {
 public:
  // `exclusive` registers with EPOLLEXCLUSIVE: for a listening socket shared by
  // every loop, so that one loop wakes per pending connection.
  Watch(EventLoop& loop, int fd, bool exclusive = false)
      : loop_(loop), fd_(fd), exclusive_(exclusive) {}
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  class Awaiter {
   public:
    // The waiter alone holds what it waits on: every waiting connection carries one.
    Awaiter(Watch& watch, uint32_t wanted, Alarm* deadline) : waiter_(&watch, deadline, wanted) {}
    bool await_ready() { return waiter_.watch()->settleAtOnce(waiter_, waiter_.alarm()); }
    void await_suspend(std::coroutine_handle<> handle) { waiter_.link(handle); }
    Wake await_resume() const { return waiter_.result; }

   private:
    Waiter waiter_;
  };

  // Ready on readability, hang-up or error; timedOut when `deadline` expires
  // first (or already has); failed when epoll refused the descriptor (error()).
  Awaiter readable(Alarm* deadline = nullptr) { return Awaiter(*this, kReadable, deadline); }
  Awaiter writable(Alarm* deadline = nullptr) { return Awaiter(*this, kWritable, deadline); }
  // Ready on hang-up or error alone. A watch first registered by this wait
  // leaves readability out, so bytes written before the end wake nobody; a
  // later readable() adds it.
  Awaiter ended(Alarm* deadline = nullptr) { return Awaiter(*this, kHangUp, deadline); }
  int error() const { return error_; }
  int fd() const { return fd_; }
  // Registers anew at the next wait. For an exclusive watch this puts the loop
  // behind every other loop in the descriptor's wait queue, where the kernel
  // looks for a loop to wake from the front, so the next event goes to
  // another loop if one is waiting.
  void requeue();
  // A hang-up has been reported (for a pipe's reading end: every writer is gone).
  bool hungUp() const { return (seen_ & EPOLLHUP) != 0; }

  // When the descriptor reports a hang-up (EPOLLHUP or EPOLLERR: for a socket,
  // the peer closed entirely, not a mere shutdown of its writing side), `alarm`
  // expires at once, waking whoever waits with it; at the call, if a hang-up
  // was seen already, it expires at once. nullptr unlinks. The watch is
  // registered on the loop by this call if it was not yet; if epoll refuses
  // it, no hang-up is seen (error() tells why). One alarm per watch and one
  // watch per alarm: linking either again drops its earlier link.
  void expireOnHangUp(Alarm* alarm);

 private:
  friend class EventLoop;
  friend class Waiter;
  // A hang-up or error stays once seen: every later wait ends at once.
  static constexpr uint32_t kSticky = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
  static constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
  static constexpr uint32_t kWritable = EPOLLOUT | EPOLLERR | EPOLLHUP;
  static constexpr uint32_t kHangUp = EPOLLERR | EPOLLHUP;

  bool settleAtOnce(Waiter& waiter, const Alarm* deadline);
  void onEvents(uint32_t events);
  // What epoll is asked to report for a wait that wants `wanted`.
  uint32_t eventsFor(uint32_t wanted) const;
  // Registers, or widens the registration to what `wanted` needs.
  bool ensureRegistered(uint32_t wanted);

  EventLoop& loop_;
  int fd_;
  bool exclusive_;
  bool registered_ = false;
  uint32_t asked_ = 0;  // the events registered with epoll
  int error_ = 0;
  uint32_t seen_ = 0;         // readiness reported and not yet consumed by a wait
  Waiter* waiter_ = nullptr;  // kept by the waiter
  Alarm* hangUpAlarm_ = nullptr;
};
