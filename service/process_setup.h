#pragma once
// What the process sets up for itself before it serves: the signals it
// handles, the descriptors it starts with, its descriptor limit, and how many
// loops it runs.

#include <sys/resource.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

// The signals the service handles itself. Dispositions are inherited through
// exec, so they are set first thing rather than assumed; the stop signals are
// blocked first thing too, before any thread starts, and read from one
// signalfd once the service serves, so that a stop asked for at any moment
// of the start-up is an orderly one.

// SIGTERM, SIGINT, SIGHUP and SIGQUIT (the stop), and every other signal whose
// default would end the service (ignored), blocked in the calling thread, and
// so in every thread it starts afterwards. Until they are read they stay
// pending.
Error blockStopSignals();

// Whether a signal read from the signalfd begins (or ends) the stop; any other
// is ignored.
bool isStopSignal(int sig);

// SIGPIPE ignored: a write to a peer or a log reader that has gone is then an
// error value, not the end of the service (its children get the default back
// from the runner). SIGCHLD to the default: an inherited SIG_IGN would have the
// kernel reap every child itself, and no run could learn how its child ended.
void setOwnSignalDispositions();

// A close-on-exec signalfd reading the signals blocked above; one that came
// during the start-up is read at once.
Result<int> stopSignalFd();

// The descriptors the service starts with. Only the standard three (and a
// listener handed over on 3) are its own: whatever else a careless parent left
// open would stay open for the service's whole life, holding that file,
// socket or pipe end.

// Puts the null device on any of descriptors 0, 1 and 2 that the service was
// started without, so that nothing opened later lands there: a socket or pipe
// on 2 would otherwise receive the log lines.
void ensureStandardDescriptors();

// Closes every descriptor from `first` up. Before anything of the service's own
// is opened.
void closeInheritedDescriptors(int first);

// Raises the soft limit on open descriptors to the hard limit, so that the
// connection caps, not an inherited default such as 1024, decide how many
// connections can be open.

// The limit it replaced, when it raised it.
std::optional<rlimit> raiseDescriptorLimit();

// The soft descriptor limit now in force (RLIM_INFINITY as 2^20, the kernel's
// usual nr_open).
size_t openDescriptorLimit();

// Makes the service its programs' subreaper, so that what they leave when
// their parents end comes back to it to be ended and reaped (runner/strays.h).
// False where the kernel refuses (qemu-user does): the service then serves as
// before, its strays re-parenting elsewhere.
bool becomeSubreaper();

// How many event loops (one thread each) the service runs: one per core the
// process may run on, at most `most`, at least 1.
unsigned loopThreadCount(unsigned most);

// The cores the process may run on (0 when even that cannot be told).
unsigned usableCores();

// The memory the process's own cgroup may use (cgroup v2's memory.max, else
// v1's memory.limit_in_bytes, of the cgroup /proc/self/cgroup names), as a
// unit's MemoryMax= or a container sets it; nullopt when none is set or it
// cannot be read.
std::optional<size_t> cgroupMemoryLimit();

// The same from the texts of /proc/self/cgroup and of the files `read` gives
// by path ("" when one cannot be read).
std::optional<size_t> cgroupMemoryLimitFrom(
    const std::string& ownCgroups, const std::function<std::string(const std::string&)>& read);
