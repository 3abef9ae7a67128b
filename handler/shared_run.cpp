/*
 * Lets requests for the same program share one run, even when leader and readers sit on different
 * loops. joinOrLead() links a request to the pending run or makes it a leader; the leader awaits
 * started(), runs the program and calls publish(), which fills each joined reader's reply and
 * wakes its reply(). One lock guards the run table, reader lists and counts; wakes cross loops as
 * mailbox postings.
 */
#include "handler/shared_run.h"

bool SharedRuns::joinOrLead(Program program, RunReader& reader, SharedRun& lead) {
  std::lock_guard<std::mutex> guard(lock_);
  Runs& runs = runs_[program];
  if (runs.pending != nullptr) {
    SharedRun& run = *runs.pending;
    run.joined_.pushBack(reader);
    ++run.readers_;
    reader.run_ = &run;
    return true;
  }
  lead.program_ = &runs;
  // A run that may start now starts here, so that no one joins it meanwhile.
  if (startDelay(runs, Clock::now()) == Clock::duration::zero()) {
    lead.start();
  } else {
    runs.pending = &lead;
    lead.state_ = SharedRun::State::pending;
  }
  return false;
}

std::optional<SharedRuns::Clock::duration> SharedRuns::startDelay(const Runs& runs,
                                                                  Clock::time_point now) const {
  if (runs.inFlight >= bounds_.inFlight) return std::nullopt;
  if (runs.inFlight == 0 || !runs.lastDuration) return Clock::duration::zero();
  // With startShare 16 and a last duration of 1600 ms, a further run may start 100 ms after the
  // latest start; asked 40 ms after it, this returns 60 ms.
  const Clock::time_point at = runs.lastStart + *runs.lastDuration / bounds_.startShare;
  return at <= now ? Clock::duration::zero() : at - now;
}

RunReader::~RunReader() {
  {
    std::lock_guard<std::mutex> guard(runs_.lock_);
    leave();
  }
  // After leave() the run no longer lists this reader, so publish() cannot post again and the
  // withdrawal is final.
  mailbox_.withdraw(readyPosting_);
}

Async<SharedReplyRef> RunReader::reply(Watch& connection) {
  for (;;) {
    // Ready on the client's hang-up; timed out once the reply is there.
    const Wake wake = co_await connection.ended(&ready_);
    std::lock_guard<std::mutex> guard(runs_.lock_);
    // Checked before the wake: a reply that came along with the hang-up is still returned.
    if (run_ == nullptr) co_return reply_;
    if (wake != Wake::timedOut) {
      leave();
      co_return nullptr;
    }
  }
}

void RunReader::leave() {
  if (run_ == nullptr) return;
  run_->joined_.remove(*this);
  run_->readerGone();
  run_ = nullptr;
}

SharedRun::SharedRun(SharedRuns& runs, EventLoop& loop, Mailbox& mailbox, Alarm& abandon)
    : runs_(runs), mailbox_(mailbox), start_(loop), abandon_(abandon) {}

SharedRun::~SharedRun() {
  leaderWatch_.reset();
  // A leader that goes without publishing still gives up its place in flight and releases its
  // readers, with no reply.
  if (state_ != State::idle && state_ != State::done) publish(nullptr);
  // No reader posts these once the run is done.
  mailbox_.withdraw(startPosting_);
  mailbox_.withdraw(abandonPosting_);
}

void SharedRun::start() {
  const SharedRuns::Clock::time_point now = SharedRuns::Clock::now();
  if (program_->pending == this) program_->pending = nullptr;  // from now on it takes no one new
  ++program_->inFlight;
  program_->lastStart = now;
  startedAt_ = now;
  state_ = State::running;
}

Async<bool> SharedRun::started(Watch& connection) {
  while (state_ != State::running) {
    start_.disarm();  // a reader that goes from now on expires it again
    {
      std::lock_guard<std::mutex> guard(runs_.lock_);
      if (readers_ == 0) {
        // Cleared under the same lock as the count was read, so no request can join a run that
        // will never start.
        program_->pending = nullptr;
        state_ = State::done;
        co_return false;
      }
      const std::optional<SharedRuns::Clock::duration> delay =
          runs_.startDelay(*program_, SharedRuns::Clock::now());
      if (delay == SharedRuns::Clock::duration::zero()) {
        start();
        break;
      }
      // Else a run's end expires it (through the mailbox).
      if (delay) start_.expireAfter(*delay);
    }
    if (!leaderThere_) {
      co_await start_.expiry();
    } else if (co_await connection.ended(&start_) != Wake::timedOut) {
      std::lock_guard<std::mutex> guard(runs_.lock_);
      leaderThere_ = false;
      readerGone();
    }
  }
  // A client that left while the run was pending is already uncounted; watching it again could
  // take it off readers_ twice.
  if (leaderThere_) leaderWatch_ = watchLeader(connection);
  co_return true;
}

OwnedTask SharedRun::watchLeader(Watch& connection) {
  co_await connection.ended();
  std::lock_guard<std::mutex> guard(runs_.lock_);
  leaderThere_ = false;
  readerGone();
}

bool SharedRun::publish(const SharedReplyRef& reply) {
  leaderWatch_.reset();
  std::lock_guard<std::mutex> guard(runs_.lock_);
  if (state_ == State::running) {
    --program_->inFlight;
    program_->lastDuration = SharedRuns::Clock::now() - startedAt_;
  }
  if (program_->pending == this) program_->pending = nullptr;
  state_ = State::done;
  while (RunReader* reader = joined_.front()) {
    joined_.remove(*reader);
    reader->reply_ = reply;
    reader->run_ = nullptr;
    // Posted under the lock, which the reader's destructor must take first, so the reader still
    // exists here.
    reader->mailbox_.post(reader->readyPosting_);
  }
  // A run's end may let the pending one start.
  if (SharedRun* next = program_->pending) next->mailbox_.post(next->startPosting_);
  return leaderThere_;
}

void SharedRun::readerGone() {
  // The last to go may be on another loop, so the leader's alarms are reached by posting. A
  // pending leader then wakes in started() and finds readers_ at 0.
  if (--readers_ > 0) return;
  if (state_ == State::running) {
    mailbox_.post(abandonPosting_);
  } else if (state_ == State::pending) {
    mailbox_.post(startPosting_);
  }
}
