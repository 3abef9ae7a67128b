#pragma once
// Combined-output mode: runs a host program with one pipe as both its standard
// output and standard error, awaited on the caller's loop without blocking its
// thread. Done when the pipe has reached its end (every holder of the writing
// end, descendants included, closed it) and the child has been reaped; a child
// ended early (abandoned, or its output too large) is killed with its whole
// process group and still reaped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/claim.h"
#include "base/error.h"
#include "base/shared_budget.h"
#include "base/unique_fd.h"
#include "loop/alarm.h"
#include "loop/task.h"
#include "loop/watch.h"
#include "runner/child_runner.h"
#include "runner/host_command.h"
#include "runner/spawn.h"

struct RunLimits {
  size_t maxOutputBytes;  // past this: the group is killed, failure "output too large"
};

// One run, its output pulled piece by piece, so that the caller turns it into
// its reply while the program runs:
//   while (auto piece = co_await run.next()) { if (!keep(*piece)) run.refuse(); }
//   Error outcome = co_await run.finish();
// On `runner`'s loop; the run starts at the first next(). `abandon`, when
// given, is an Alarm of the caller's on that loop: when it expires (the client
// has gone, or the service is stopping), the group is killed with SIGKILL,
// reading stops, and the outcome is the child's own status ("signal: killed").
// Destroyed before finish() ends, the run kills the group and leaves the child
// to the runner's leftovers.
class CombinedRun {
 public:
  CombinedRun(ChildRunner& runner, HostCommand cmd, const RunLimits& limits,
              Alarm* abandon = nullptr);
  CombinedRun(const CombinedRun&) = delete;
  CombinedRun& operator=(const CombinedRun&) = delete;
  ~CombinedRun();

  // The next read's bytes, or nothing once the output is over (its end, the
  // bound, a refusal, the abandonment or a failure). A piece lies in the
  // runner's one read buffer: take it before awaiting anything else.
  Async<std::optional<std::string_view>> next();
  // Ends the run as at the output bound: "output too large".
  void refuse() { refused_ = true; }
  // Reads and drops what next() has not taken, reaps the child, and gives the
  // run's outcome; the bound counts every byte read.
  Async<Error> finish();

 private:
  enum class Turn { wouldBlock, budgetUsed, end, overCap, failed };
  enum class Reading { ended, overCap, abandoned };

  Error start();
  Async<void> beginTurn();
  std::optional<std::string_view> readOnce();
  void endTurn(Turn how);
  void enlargePipeOnce();
  void endReading(Reading how) {
    reading_ = how;
    over_ = true;
  }

  ChildRunner& runner_;
  HostCommand cmd_;
  size_t cap_;
  Alarm* abandon_;
  std::string path_;
  UniqueFd output_;  // the pipe's reading end
  std::optional<Spawn> child_;
  bool started_ = false;
  bool reaped_ = false;
  bool refused_ = false;

  // Set as the reading goes.
  bool over_ = false;
  Reading reading_ = Reading::ended;
  Error readErr_;
  size_t given_ = 0;

  // This turn's and the last one's.
  Turn lastTurn_ = Turn::wouldBlock;
  int readsLeft_ = 0;
  size_t turnStart_ = 0;
  size_t turnEnd_ = 0;

  // The waits: the end-first one with its patience, then readiness.
  bool endFirst_ = false;
  bool waitFirst_ = true;  // nothing is in the pipe before the child's exec
  int waits_ = 0;          // the second starts the bound on what outlives the child
  Alarm patience_;
  bool triedLargePipe_ = false;
  Claim<SharedBudget> largePipe_;
  // After the pipe and the child, which they watch.
  std::optional<Watch> watch_;
  OwnedTask outlivers_;
};
