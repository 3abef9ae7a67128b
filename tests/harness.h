#pragma once
// End-to-end harness: runs the built usermgmtd inside a private mount namespace with a fresh tmpfs
// on /run (so the host's /run is never touched and tests run in parallel; not root, in a user
// namespace of its own), captures its log lines, and talks to its socket from outside through
// /proc/PID/root. Every wait here is bounded.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_support.h"
#include "base/unique_fd.h"

namespace e2e {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Paths of the built service and of the probe program (a fixture that reports about itself).
std::string serviceBinary();
std::string probeBinary();
// Whether the service was built with sanitizers or runs under an emulator (a cross build's
// tests): every step of it is then several times slower, and its memory figures say little.
bool serviceSlowed();
// Whether programs of this build run under an emulator, which shows itself in what the host sees
// of them (their command lines in /proc).
bool underEmulation();
// Whether the service was built with sanitizers, whose runtimes reserve memory of their own.
bool underSanitizers();
// An upper bound on a wait, three times as long under the sanitizers and six times under an
// emulator. Waits for something bound to come use it (the harness's own waits do); what must come
// within a time, or must not come at all, does not.
milliseconds patience(milliseconds wait);

// Whether the service runs in a user namespace of its own: so it does when the tests are not
// root. The caller's own ids are then root inside it, and no other user id exists there.
bool ownUserNamespace();
// Starting the service as another user id, or connecting as one, needs real root: a user
// namespace of our own maps the caller's ids alone. Skips the test with that reason otherwise.
#define E2E_SKIP_UNLESS_ROOT(what) \
  if (::e2e::ownUserNamespace())   \
  GTEST_SKIP() << (what) << " needs root: here only our own user id exists"
// The nsenter command line that runs a program in that process's mount namespace (and its user
// namespace, when it has its own); the program and its arguments follow.
std::vector<std::string> enterNamespaceOf(pid_t pid);

inline constexpr std::string_view kSocketInside = "/run/usermgmt.sock";
inline constexpr std::string_view kInheritedMarker = "usermgmt-test-inherited";
inline constexpr std::string_view kUnknownActionReply = "{\"success\":false,\"data\":null}\n";

using Fd = UniqueFd;

// A temporary directory of fixture programs, meant to be the first (or only) PATH element.
// Removed with its contents on destruction.
class FixtureDir {
 public:
  FixtureDir();

  const std::string& path() const { return dir_.path(); }
  // Symlinks to the host's programs of these names, found along the test's own PATH.
  void linkHost(const std::vector<std::string>& names);
  void linkTo(std::string_view name, std::string_view target);
  // An executable "#!/bin/sh" script; the body should call programs by absolute path or by names
  // linked here, since the service's PATH may be this directory alone.
  void script(std::string_view name, std::string_view body);

 private:
  TempDir dir_;
};

// A file to put in the fresh /run before the service starts.
struct RunEntry {
  enum class Kind { directory, regularFile, socketFile };
  Kind kind;
  std::string path;  // absolute, inside the namespace, e.g. "/run/usermgmt.sock"
};

struct FileLimit {
  unsigned soft;
  unsigned hard;
};

// Where the service's standard error goes.
enum class StderrMode {
  captured,    // a pipe read into logLines()
  full,        // a pipe already full that nobody reads: every write would block
  readerGone,  // a pipe whose read end is closed: every write fails with EPIPE
};

struct ServiceOptions {
  std::vector<std::string> args;       // arguments after the program name
  std::vector<std::string> env;        // the service's whole environment, "NAME=value" entries
  std::optional<uid_t> uid;            // run as this user id (group id the same number, no groups)
  std::optional<FileLimit> fileLimit;  // RLIMIT_NOFILE at start
  std::vector<int> ignoredSignals;     // ignored when the service starts; all others default
  std::vector<RunEntry> runEntries;
  unsigned runMode = 0755;
  std::optional<pid_t> shareNamespaceOf;  // join that process's mount namespace instead
  // A listening socket handed over as a service manager does: on descriptor 3, with LISTEN_PID
  // (the service's own pid) and LISTEN_FDS=1 added to the environment.
  int inheritedListener = -1;
  // LISTEN_PID and LISTEN_FDS=1 as above, but nothing on descriptor 3.
  bool listenVariablesAlone = false;
  // Descriptors inherited without close-on-exec beyond the standard three (and the listener), as
  // a careless parent leaves them: this many copies of a memory file named `kInheritedMarker`.
  int inheritedStrays = 0;
  StderrMode stderrMode = StderrMode::captured;
  // The cgroup.procs file of a cgroup the service starts in.
  std::string cgroupProcs;
};

// One running service. The destructor kills it with SIGKILL and reaps it.
class Service {
 public:
  // Spawns the service; nullptr (and a test failure) when even the spawn failed.
  static std::unique_ptr<Service> spawn(const ServiceOptions& opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  // The socket as seen from outside the namespace.
  std::string socketPath() const;

  // True once the "Listening on" line arrived (whatever socket it names); false on exit or
  // timeout.
  bool waitListening(milliseconds timeout = 10s);
  // Exit code, or 128 + signal number; nullopt while it still runs after the timeout.
  std::optional<int> waitExit(milliseconds timeout = 10s);
  bool running();
  // The read end of standard error when nothing reads it (StderrMode::full), for the test to
  // read at last.
  int unreadStderr() const { return stderrRead_.get(); }

  // Complete log lines so far, each with its line feed; plus any unterminated tail.
  std::vector<std::string> logLines() const;
  std::string logText() const;
  // Waits until pred(lines) holds, with patience; returns whether it did. pred runs under the log
  // lock: it must use the lines it is given, not call back into this object.
  bool waitForLog(const std::function<bool(const std::vector<std::string>&)>& pred,
                  milliseconds timeout);

 private:
  Service() = default;
  void readLog();

  pid_t pid_ = -1;
  std::optional<int> status_;
  Fd stderrRead_;
  Fd stdinWrite_;  // held so that the service's stdin is an open pipe, not /dev/null
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool logEnded_ = false;
  bool stopping_ = false;
  std::thread reader_;
  std::unique_ptr<FixtureDir> binaryCopy_;  // the copy run as another user, removed with it
};

// A process that only holds a fresh mount namespace with its own tmpfs on /run, so that a socket
// bound there outlives the services started into it (shareNamespaceOf), as a service manager's
// socket outlives the service's restarts. The destructor ends it.
class NamespaceHolder {
 public:
  // nullptr (and a test failure) when it could not be set up.
  static std::unique_ptr<NamespaceHolder> create();
  ~NamespaceHolder();
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;

  pid_t pid() const { return pid_; }
  // The service's socket path inside this namespace, as seen from outside.
  std::string socketPath() const;
  // A listening socket bound at that path, open to all, as a socket unit with SocketMode=0777
  // makes it; invalid (and a test failure) on error.
  Fd listen(int backlog = 128) const;

 private:
  NamespaceHolder() = default;
  pid_t pid_ = -1;
  Fd keepAlive_;  // the holder ends when this closes
};

// Waits until the socket answers an unknown action, for services whose log cannot be read.
bool waitServing(const std::string& socketPath, milliseconds timeout = 10s);

// The message of a log line "YYYY/MM/DD hh:mm:ss message\n"; nullopt when the line has another
// form (no header, no final line feed, a line feed inside).
std::optional<std::string> logMessage(std::string_view line);

// Spawns and waits for the "Listening on" line; nullptr (and a test failure showing the log) when
// it did not come.
std::unique_ptr<Service> startServing(const ServiceOptions& opts);
// startServing with `dir` alone on PATH: the host's rm, chmod, bash, awk, sleep, yes and head
// linked there, and the fixtures `smbstatus` and `getent` as these script bodies.
std::unique_ptr<Service> startWithFixtures(FixtureDir& dir, std::string_view smbstatus,
                                           std::string_view getent);

// Client side.
Fd connectTo(const std::string& socketPath);  // blocking connect; invalid Fd with errno set
bool sendAll(int fd, std::string_view bytes);
// Reads until end of stream (or a reset after data); nullopt when it did not end in time.
std::optional<std::string> readToEnd(int fd, milliseconds timeout = 10s);
// Whether the peer sent anything (or closed) within the timeout, without consuming it.
bool readableWithin(int fd, milliseconds timeout);

enum class Ending { shutdownWrite, keepOpen };
// connect, send, optionally shut down the sending side, read to end. A failure shows as a text in
// angle brackets, so that it appears in the assertion message.
std::string roundTrip(const std::string& socketPath, std::string_view request,
                      Ending ending = Ending::shutdownWrite, milliseconds timeout = 10s);
// Opens `count` connections with the given user id as their peer credentials (connects from a
// short-lived thread whose effective ids are switched, so the test process keeps its own).
// Stops at the first failed connect; the result may then be shorter.
std::vector<Fd> connectAs(uid_t uid, const std::string& socketPath, size_t count);

// `clients` connections opened at once, each sending `request`, all read concurrently to the end.
struct CrowdResult {
  std::vector<std::string> replies;  // "<no reply>" / "<connect failed>" for those that failed
  milliseconds elapsed{};            // first connect to last reply
};
CrowdResult askAtOnce(const std::string& socketPath, std::string_view request, size_t clients,
                      milliseconds timeout = 60s);

// Looking at the service from outside.
int countOpenFds(pid_t pid);  // entries of /proc/PID/fd; -1 when unreadable
// Waits until the count equals `expected`; returns the last count seen.
int waitForFdCount(pid_t pid, int expected, milliseconds timeout = 10s);
// Waits until two samples 200 ms apart agree; returns that count.
int settledFdCount(pid_t pid, milliseconds timeout = 10s);
long statusKb(pid_t pid, std::string_view field);  // "VmRSS", "VmHWM"; -1 when absent
int threadCount(pid_t pid);

// Process ids whose parent is `pid`, with their state letter from /proc/ID/stat ('Z' = zombie).
std::vector<std::pair<pid_t, char>> childrenOf(pid_t pid);
// Sets RLIMIT_NOFILE (soft and hard) of a running process; false on failure.
bool setFileLimit(pid_t pid, unsigned limit);
// Sets the descriptor limit (soft and hard, so a process cannot raise it again) to leave room for
// `spare` descriptors above the highest one open now; the limit, or -1 when it could not be set.
int leaveSpareDescriptors(pid_t pid, int spare);

// Runs argv[0] (searched on the test's PATH) with exactly `env`, stdout and stderr into one pipe,
// stdin from /dev/null; returns the combined output.
std::string runDirectly(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The text of a reply's "data" member with its JSON escapes resolved; nullopt when "data" is not a
// text (null, or no such reply).
std::optional<std::string> replyData(std::string_view reply);
// The failure reply the service gives for `error` (escaping only quotes and backslashes, so keep
// `error` free of control characters and <>&).
std::string failureReply(std::string_view error);
std::string successReply(std::string_view jsonEscapedData);

}  // namespace e2e
