// usermgmtd: prepares the socket in a fixed order of steps (or takes the one a
// service manager hands over), then serves on one event loop per thread until a
// stop signal, and drains before it exits. Any start-up failure is one log line
// and exit status 1, with nothing cleaned up; any argument is a usage error.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/socket_path.h"
#include "base/sys_error.h"
#include "handler/connection.h"
#include "handler/connection_counts.h"
#include "handler/descriptor_closer.h"
#include "handler/read_buffers.h"
#include "handler/run_gate.h"
#include "handler/stop.h"
#include "loop/event_loop.h"
#include "loop/mailbox.h"
#include "runner/child_runner.h"
#include "runner/host_command.h"
#include "runner/run_status.h"
#include "runner/runner_shared.h"
#include "service/accept_loop.h"
#include "service/bounds.h"
#include "service/descriptor_shares.h"
#include "service/lifecycle.h"
#include "service/listening.h"
#include "service/logger.h"
#include "service/process_setup.h"

namespace {

using namespace std::chrono_literals;

// Large request buffers come from mmap and go back to the system when freed;
// glibc would otherwise raise this threshold after the first one and keep
// later ones in the heap.
constexpr int kMmapThreshold = 256 * 1024;
// Lines that should be out before what follows them (an exit, readiness) get
// this long to reach standard error; a log nobody reads must not hold either.
constexpr auto kLogOutWait = 1s;

[[noreturn]] void fatal(const Error& err) {
  logLine(err.text);
  flushLog(kLogOutWait);
  _exit(1);
}

void runOrDie(RunnerShared& runner, const HostCommand& command) {
  if (Error err = runStatusOnly(runner, command)) fatal(err);
}

struct Listener {
  int fd;
  bool handedOver;  // then the socket file is the manager's: never removed here
};

// The listening socket: the one handed over (`handed`, else -1), else bound
// afresh at the path after making sure no other instance serves there.
Listener listenOnce(RunnerShared& runner, int handed) {
  if (handed >= 0) return {handed, true};
  if (someoneAccepts(kSocketPath)) {
    fatal(Error::wrap(std::string("listen unix ") + kSocketPath, sysError("bind", EADDRINUSE)));
  }
  runOrDie(runner, HostCommand{"rm", {"-f", kSocketPath}});
  Result<int> listener = listenUnix(kSocketPath, readListenBacklog());
  if (!listener.ok()) fatal(listener.err);
  runOrDie(runner, HostCommand{"chmod", {"777", kSocketPath}});
  return {listener.value, false};
}

// The socket served, as the "Listening" line and the texts of failed accepts
// and reads name it: a handed-over one by its own address, which the socket
// unit chose.
std::string servedAddress(const Listener& listener) {
  if (!listener.handedOver) return kSocketPath;
  Result<std::string> bound = boundAddress(listener.fd);
  if (!bound.ok()) return "descriptor " + std::to_string(listener.fd) + " (" + bound.err.text + ")";
  return bound.value;
}

constexpr AcceptBounds kAcceptBounds{kFirstAcceptBackoff, kMaxAcceptBackoff, kAcceptsPerTurn};

void serve(EventLoop& loop, const LoopServing& ofLoop, int listener, ConnectionCounts& counts,
           const Serving& serving) {
  acceptConnections(loop, ofLoop, listener, counts, serving, kAcceptBounds);
  if (Error err = loop.run()) fatal(err);
}

// What left the programs' groups goes before the service, also what a killed
// stray's own children leave, which come back to the service in turn; a
// second at most.
// A killed process may take a moment to end and hand its own children over, so
// only three empty sweeps in a row end the wait.
void endEveryStray(Strays& strays) {
  for (int round = 0, empty = 0; round < 200 && empty < 3; ++round) {
    empty = strays.end() > 0 ? 0 : empty + 1;
    std::this_thread::sleep_for(5ms);
  }
}

void logIfFailed(const Error& err) {
  if (err) logLine(err.text);
}

}  // namespace

int main(int argc, char**) {
  // A stop asked for from here on waits until the service serves, then is an
  // orderly one: never the default action, which would leave the socket file.
  if (Error err = blockStopSignals()) fatal(err);
  if (argc > 1) {
    static constexpr std::string_view kUsage = "usage: usermgmtd (it takes no arguments)\n";
    ssize_t ignored = write(STDERR_FILENO, kUsage.data(), kUsage.size());
    (void)ignored;
    return 2;
  }
  setOwnSignalDispositions();
  // A refusal costs only the containment of strays, as a refused own clone
  // costs only its speed.
  becomeSubreaper();
  ensureStandardDescriptors();
  // Before anything is opened, so that descriptor 3 can only be the manager's.
  Result<int> handed = takeHandedOverListener();
  if (!handed.ok()) fatal(handed.err);
  closeInheritedDescriptors(handed.value >= 0 ? handed.value + 1 : STDERR_FILENO + 1);
  // Before the runner takes the children's environment: theirs must not name
  // the manager's socket.
  const Notifier notifier = Notifier::fromEnvironment();
  RunnerShared runnerShared(kRunnerBounds);
  runnerShared.ownClone.handOver.reserve();  // while descriptor numbers are low
  tzset();
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  const Listener listener = listenOnce(runnerShared, handed.value);

  runnerShared.childDescriptorLimit = raiseDescriptorLimit();
  DescriptorCloser passed(kMaxPassedPerUser, openDescriptorLimit());
  if (Error err = passed.start()) fatal(err);
  // The runs at their bound first, then the connections, within the descriptor
  // limit: past the cap a connection gets "too many connections", and no run
  // ever fails for want of a descriptor. Held for good: what is open now, each
  // loop's epoll and eventfd, the stop's signalfd.
  const size_t loopCount = loopThreadCount(kMaxLoops);
  const DescriptorShares shares = shareDescriptors(
      {openDescriptorLimit(), openDescriptorCount() + 2 * loopCount + 1,
       kDescriptorsInHandPerLoop * loopCount + 1, kDescriptorsPerRun,
       std::clamp(kRunsPerCore * usableCores(), kMinRuns, kMaxRuns), kMaxConnections});
  ConnectionCounts counts(kMaxConnectionsPerUser, shares.connections);
  SharedBudget budget(kSharedRequestBytes);
  SharedBudget outputs(
      sharedOutputBytes(cgroupMemoryLimit()), [] { return sharedOutputBytes(cgroupMemoryLimit()); },
      kOutputLimitLookEvery);
  SharedRuns sharedRuns({kSharedRunsInFlight, kSharedRunStartShare});
  RunGate runs({kMaxRunsPerUser, shares.runs, kMaxReplyBacklogPerUser});
  // Each loop with its mailbox, the one descriptor that wakes it from another
  // thread (for a run slot, the stop, the stop's end), known to the gate and
  // the stop before any loop runs.
  Stop stop;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<std::unique_ptr<Mailbox>> mailboxes;
  std::vector<std::unique_ptr<ChildRunner>> runners;  // the runs of each loop's connections
  for (size_t i = loopCount; i > 0; --i) {
    Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
    if (!loop.ok()) fatal(loop.err);
    Result<std::unique_ptr<Mailbox>> mailbox = Mailbox::create(*loop.value);
    if (!mailbox.ok()) fatal(mailbox.err);
    runs.addLoop(*loop.value, *mailbox.value);
    stop.addLoop(*loop.value, *mailbox.value);
    runners.push_back(std::make_unique<ChildRunner>(*loop.value, runnerShared));
    loops.push_back(std::move(loop.value));
    mailboxes.push_back(std::move(mailbox.value));
  }
  const RequestLimits limits{
      kMaxRequestBytes, kMaxNesting, kReadBufferBytes,           kFreeRequestBytes, kRequestArrival,
      budget,           runs,        RunLimits{kMaxOutputBytes}, kReplyTimeout,     outputs,
      passed,           sharedRuns};
  std::vector<std::unique_ptr<ReadBuffers>> buffers;  // what each loop's connections read through
  std::vector<LoopServing> ofLoops;                   // one per loop, as the loops are ordered
  ofLoops.reserve(loops.size());
  for (const std::unique_ptr<ChildRunner>& runner : runners) {
    buffers.push_back(std::make_unique<ReadBuffers>(limits.readBufferBytes));
    ofLoops.push_back(LoopServing{*runner, *buffers.back()});
  }

  Result<int> signals = stopSignalFd();
  if (!signals.ok()) fatal(signals.err);
  if (Error err = startLogWriter(kLogQueueBytes)) fatal(err);

  const std::string address = servedAddress(listener);
  const Serving serving{address, limits, stop};
  logLine("Listening on " + address);
  for (size_t i = 0; i < loops.size(); ++i) {
    try {
      std::thread(serve, std::ref(*loops[i]), std::cref(ofLoops[i]), listener.fd, std::ref(counts),
                  std::cref(serving))
          .detach();
    } catch (const std::system_error& e) {
      fatal(sysError("pthread_create", e.code().value()));
    }
  }
  flushLog(kLogOutWait);  // the manager then finds the "Listening" line before READY
  logIfFailed(notifier.send("READY=1"));

  std::chrono::steady_clock::time_point stopBegan;
  auto beginStop = [&] {
    stopBegan = std::chrono::steady_clock::now();
    logLine(stoppingMessage(counts.open()));
    logIfFailed(notifier.send("STOPPING=1"));
    stop.take(Stop::begun);
    if (!listener.handedOver && unlink(kSocketPath) != 0 && errno != ENOENT) {
      logLine(sysError(std::string("remove ") + kSocketPath, errno).text);
    }
  };
  auto drained = [&] { return !stop.anyAccepts() && counts.open() == 0; };
  auto graceOver = [&] {
    logLine(graceOverMessage(counts.open(), kStopGrace));
    stop.take(Stop::graceOver);
  };
  const int status =
      awaitStop(signals.value, kStopGrace, kDrainPoll, StopSteps{beginStop, drained, graceOver});
  // Ending at once: the programs still running go first, with all they
  // started, so that nothing of the service's outlives it, also where no
  // manager kills what is left.
  if (status != 0) runnerShared.groups.killAll();
  endEveryStray(runnerShared.strays);
  if (status == 0) {
    logLine(stoppedMessage(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopBegan)));
  }
  flushLog(kLogOutWait);
  _exit(status);
}
