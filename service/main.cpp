// usermgmtd: prepares the socket in a fixed order of steps, then serves on one
// event loop per thread until the process is killed. Any start-up failure is
// one log line and exit status 1, with nothing cleaned up.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/socket_path.h"
#include "base/sys_error.h"
#include "handler/connection.h"
#include "handler/connection_counts.h"
#include "handler/run_gate.h"
#include "loop/event_loop.h"
#include "runner/host_command.h"
#include "runner/run_status.h"
#include "runner/spawn.h"
#include "service/accept_loop.h"
#include "service/descriptor_limit.h"
#include "service/listen_backlog.h"
#include "service/listener.h"
#include "service/logger.h"
#include "service/loop_threads.h"
#include "service/standard_descriptors.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMaxConnectionsPerUser = 1024;
constexpr uint32_t kMaxConnections = 16384;
constexpr size_t kMaxRequestBytes = 16 * 1024 * 1024;
constexpr auto kRequestArrival = 60s;
// Beyond 16 KiB each (a real request is far smaller), all connections share 256 MiB.
constexpr size_t kFreeRequestBytes = 16 * 1024;
constexpr size_t kSharedRequestBytes = 256 * 1024 * 1024;
// Host programs at once. Per user id 8: one user's hung programs cannot hold
// the others' slots. In all 8 per core, from 64 up to 512: the processes
// (bash + getent + awk per run) and descriptors stay within the unit's
// TasksMax= and LimitNOFILE=.
constexpr uint32_t kMaxRunsPerUser = 8;
constexpr unsigned kRunsPerCore = 8;
constexpr unsigned kMinRuns = 64;
constexpr unsigned kMaxRuns = 512;
// A program that floods its output is killed here: "output too large".
constexpr size_t kMaxOutputBytes = 256 * 1024 * 1024;
// Reply bytes waiting for peers that do not read, per user id: past this the
// user gets no new run until they drain, so unread replies cannot take memory
// without bound.
constexpr size_t kMaxReplyBacklogPerUser = 64 * 1024 * 1024;
// A reply its peer has not taken by then is dropped and the connection closed.
constexpr auto kReplyTimeout = 60s;
// Large request buffers come from mmap and go back to the system when freed;
// glibc would otherwise raise this threshold after the first one and keep
// later ones in the heap.
constexpr int kMmapThreshold = 256 * 1024;

[[noreturn]] void fatal(const Error& err) {
  logLine(err.text);
  _exit(1);
}

void runOrDie(const HostCommand& command) {
  if (Error err = runStatusOnly(command)) fatal(err);
}

void serve(EventLoop& loop, int listener, ConnectionCounts& counts, const RequestLimits& limits) {
  if (Error err = limits.runs.addLoop(loop)) fatal(err);
  acceptConnections(loop, listener, counts, limits);
  if (Error err = loop.run()) fatal(err);
}

}  // namespace

int main() {
  ensureStandardDescriptors();
  tzset();
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

  runOrDie(HostCommand{"rm", {"-f", kSocketPath}});
  Result<int> listener = listenUnix(kSocketPath, readListenBacklog());
  if (!listener.ok()) fatal(listener.err);
  runOrDie(HostCommand{"chmod", {"777", kSocketPath}});

  if (std::optional<rlimit> inherited = raiseDescriptorLimit()) setChildDescriptorLimit(*inherited);
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (unsigned i = loopThreadCount(); i > 0; --i) {
    Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
    if (!loop.ok()) fatal(loop.err);
    loops.push_back(std::move(loop.value));
  }
  ConnectionCounts counts(kMaxConnectionsPerUser, kMaxConnections);
  RequestBudget budget(kFreeRequestBytes, kSharedRequestBytes);
  RunGate runs({kMaxRunsPerUser, std::clamp(kRunsPerCore * usableCores(), kMinRuns, kMaxRuns),
                kMaxReplyBacklogPerUser});
  const RequestLimits limits{kMaxRequestBytes,           kRequestArrival, budget, runs,
                             RunLimits{kMaxOutputBytes}, kReplyTimeout};

  logLine(std::string("Listening on ") + kSocketPath);
  for (size_t i = 1; i < loops.size(); ++i) {
    try {
      std::thread(serve, std::ref(*loops[i]), listener.value, std::ref(counts), std::cref(limits))
          .detach();
    } catch (const std::system_error& e) {
      fatal(sysError("pthread_create", e.code().value()));
    }
  }
  serve(*loops[0], listener.value, counts, limits);
}
