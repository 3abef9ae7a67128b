#pragma once
// Every bound a client or a host program can meet, each with its reason, in
// one table: the service passes each down to the piece that enforces it, and
// the README's limits table has a row for each. The benchmarks measure with
// the same.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "runner/runner_bounds.h"

// Connections open at once, per peer user id and in all: one user holding
// connections cannot lock the others out, and the service stays inside its
// descriptor budget (the unit's LimitNOFILE=).
inline constexpr uint32_t kMaxConnectionsPerUser = 1024;
inline constexpr uint32_t kMaxConnections = 16384;
// Request bytes buffered by one connection, leading whitespace aside: an
// endless request cannot exhaust memory.
inline constexpr size_t kMaxRequestBytes = 16 * 1024 * 1024;
// Beyond 16 KiB each (a real request is far smaller), all connections share
// 256 MiB: many connections each filling their cap cannot take all memory.
inline constexpr size_t kFreeRequestBytes = 16 * 1024;
inline constexpr size_t kSharedRequestBytes = 256 * 1024 * 1024;
// Objects and arrays a request may nest ("exceeded max depth"): the bracket
// stack, one byte each, stays small whatever the request.
inline constexpr uint32_t kMaxNesting = 10000;
// Each loop reads every connection through one buffer of this size: a read
// takes a request of the usual size at once, and a waiting connection holds
// none.
inline constexpr size_t kReadBufferBytes = 64 * 1024;
// From accept to the complete request: silent connections cannot hold a
// cap's slots for ever.
inline constexpr auto kRequestArrival = std::chrono::seconds{60};
// Host programs at once. Per user id 8: one user's hung programs cannot hold
// the others' slots. In all 8 per core, from 64 up to 512: the processes
// (bash + getent + awk per run) and descriptors stay within the unit's
// TasksMax= and LimitNOFILE=.
inline constexpr uint32_t kMaxRunsPerUser = 8;
inline constexpr unsigned kRunsPerCore = 8;
inline constexpr unsigned kMinRuns = 64;
inline constexpr unsigned kMaxRuns = 512;
// A program that floods its output is killed here: "output too large". The
// reply's data, escaped as the output arrives, is bounded the same.
inline constexpr size_t kMaxOutputBytes = 256 * 1024 * 1024;
// Replies made of output, all runs together, from the first byte until sent:
// two runs near their bound at once, orders of magnitude above real account
// and share lists. With the request bytes (256 MiB shared, 16 KiB free per
// connection) the service's buffers stay near 1 GiB, well under the unit's
// MemoryMax=, so that a flood of outputs fails runs instead of having the
// kernel end the service.
inline constexpr size_t kSharedOutputBytes = 512 * 1024 * 1024;
// Where the service's cgroup may use less than twice that (a smaller
// MemoryMax=, a container), the replies may hold half of what it may use: the
// rest is for the request bytes, the programs and the service itself.
inline size_t sharedOutputBytes(std::optional<size_t> memoryLimit) {
  return memoryLimit ? std::min(kSharedOutputBytes, *memoryLimit / 2) : kSharedOutputBytes;
}
// The cgroup's limit may be lowered while the service runs (systemctl
// set-property MemoryMax=): it is read again each time a reply grows past
// another 8 MiB, a few microseconds against the milliseconds such output
// takes, so a lowered limit fails the run before the kernel ends the service.
inline constexpr size_t kOutputLimitLookEvery = 8 * 1024 * 1024;
// Reply bytes waiting for peers that do not read, per user id: past this the
// user gets no new run until they drain, so unread replies cannot take memory
// without bound.
inline constexpr size_t kMaxReplyBacklogPerUser = 64 * 1024 * 1024;
// Descriptors a client sent with its requests and that wait to be closed, per
// user id: four full messages' worth. Their closes may block (a socket that
// lingers), so they run on a thread of their own; a user past this gets no
// more read until they are closed, and no one else waits for them.
inline constexpr size_t kMaxPassedPerUser = 1024;
// A run's descriptors at its peak: the output pipe's two ends and a null
// device opened when none is kept; once it runs, the reading end and a pidfd.
inline constexpr size_t kDescriptorsPerRun = 3;
// A loop's descriptors for a moment beside the bounds: a connection accepted
// before it is refused, and a sweep of strays reading /proc or holding a pidfd.
inline constexpr size_t kDescriptorsInHandPerLoop = 3;
// Runs of one program at once, however many requests ask, as many as one user
// may have: requests that come meanwhile wait together for the next run,
// which starts only a sixteenth of the last run's duration after the latest
// start. So a herd costs 8 runs of the program per run's duration at most, a
// client alone never waits, and clients as many as the runs at once wait a
// few hundredths of a run now and then (an eighth cost eight clients 1-2 % of
// their replies per second, and left fewer runs to a herd).
inline constexpr uint32_t kSharedRunsInFlight = 8;
inline constexpr uint32_t kSharedRunStartShare = 16;
// A reply its peer has not taken by then is dropped and the connection closed.
inline constexpr auto kReplyTimeout = std::chrono::seconds{60};
// Event loops, one thread each: one per usable core, at most 8. More loops
// than that add threads that contend for the same accepts and run slots
// without serving faster.
inline constexpr unsigned kMaxLoops = 8;
// After a failed accept a loop pauses, from 5 ms doubling up to 1 s, back to
// none after a success: a lasting cause (the descriptor limit) cannot turn
// into a busy loop that floods the log. A stream of new connections yields the
// loop after 64 accepts, so it cannot keep the loop from the ones it has.
inline constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds{5};
inline constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds{1000};
inline constexpr int kAcceptsPerTurn = 64;
// Log lines waiting while standard error does not take them: an accept-error
// burst on every loop for a few seconds, about 600 lines; past it the lines say
// nothing new, and a log nobody reads must not grow without end.
inline constexpr size_t kLogQueueBytes = 64 * 1024;
// A stop lets the connections it found finish for this long; then programs
// still running are killed, and whatever still waits (for a run slot, for its
// request, for its peer to read) is answered or closed at once, so that the
// exit comes well within the unit's TimeoutStopSec=45.
inline constexpr auto kStopGrace = std::chrono::seconds{30};
// How often a stop looks whether the service has drained: it then ends at
// most this much after its last connection, without the loops having to
// report each close.
inline constexpr auto kDrainPoll = std::chrono::milliseconds{10};

// The runner's bounds.
inline constexpr RunnerBounds kRunnerBounds{
    // Pipe buffers count against root's pipe-user-pages-soft (64 MiB), shared
    // with every root process on the host: 16 pipes of 1 MiB take a quarter of
    // it at most, and each lets a large output be read a megabyte at a time.
    .largePipesAtOnce = 16,
    .largePipeBytes = 1024 * 1024,
    // A slot is held only from just before the clone to the child's first
    // system call, so 16 is twice the loops that can be there at once; each is
    // a descriptor kept from start-up. Below 1024 descriptors the usual copy
    // of the table costs little.
    .handOverSlots = 16,
    .handOverFrom = 1024,
    // The loop waits for that step, which takes until the child is first
    // scheduled; one stopped before it could run would otherwise hold the loop.
    .ownTableWait = std::chrono::seconds{1},
    // A small output then costs no wake of its own; a program whose output has
    // since outgrown the pipe blocks on it until then, and no longer.
    .endPatience = std::chrono::milliseconds{50},
    // About a millisecond of copying: a program that writes as fast as the loop
    // reads cannot keep the loop from its other connections for longer.
    .readsPerTurn = 16,
    .bytesPerTurn = 4 * 1024 * 1024,
    // The child's code before exec needs little: a few frames and one
    // sigaction record.
    .childStackBytes = 32 * 1024,
    // Enough for the spawns one loop has between clone and exec at once.
    .spareStacks = 16,
    // The service runs three programs; a few more cost nothing.
    .programsKept = 8,
    // A pipeline's later programs end well before this once its first one
    // has (killed from outside, say); what a program left running in the
    // background must not hold the reply for ever.
    .groupAfterChild = std::chrono::seconds{5},
    // A left child was killed: it is reaped soon after, not at the next spawn only.
    .leftoverSweep = std::chrono::milliseconds{100},
    // A child that outlives its output is seen to end soon after, and one that
    // runs long costs the loop ten looks a second at most.
    .exitPollFirst = std::chrono::milliseconds{1},
    .exitPollMost = std::chrono::milliseconds{100},
};
