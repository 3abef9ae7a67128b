#include "loop/mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/sys_error.h"
#include "loop/alarm.h"
#include "loop/watch.h"

Result<std::unique_ptr<Mailbox>> Mailbox::create(EventLoop& loop) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return failure<std::unique_ptr<Mailbox>>(sysError("eventfd", errno));
  std::unique_ptr<Mailbox> mailbox(new Mailbox(loop, fd));
  mailbox->serving_ = mailbox->serve();
  // Refused by epoll (out of memory), it could never tell its loop of a
  // posting: better no loop than one that misses its stop.
  if (!mailbox->serving_.running()) {
    return failure<std::unique_ptr<Mailbox>>(sysError("epoll_ctl", mailbox->refused_));
  }
  return success(std::move(mailbox));
}

void Mailbox::post(Posting& posting) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (posted_.contains(posting)) return;
    posted_.pushBack(posting);
  }
  const uint64_t one = 1;
  // Fails only when the counter is full, and then the loop is woken already.
  ssize_t ignored = write(event_.get(), &one, sizeof one);
  (void)ignored;
}

void Mailbox::withdraw(Posting& posting) {
  std::lock_guard<std::mutex> guard(lock_);
  posted_.remove(posting);
}

void Mailbox::expirePosted() {
  // Expiring resumes nobody from inside the call, so holding the lock meanwhile is safe.
  std::lock_guard<std::mutex> guard(lock_);
  while (Posting* posting = posted_.front()) {
    posted_.remove(*posting);
    posting->alarm->expireNow();
  }
}

OwnedTask Mailbox::serve() {
  Watch watch(loop_, event_.get());
  for (;;) {
    uint64_t count = 0;
    ssize_t n = read(event_.get(), &count, sizeof count);
    if (n < 0 && errno == EAGAIN) {
      if (co_await watch.readable() == Wake::failed) {
        refused_ = watch.error();
        co_return;
      }
      continue;
    }
    expirePosted();
  }
}
