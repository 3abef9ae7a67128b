// The service under a service manager: readiness through $NOTIFY_SOCKET, a listening socket
// handed over on descriptor 3, the orderly stop with requests in flight, and restarts under load
// that lose nothing while the manager holds the socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/sys_error.h"
#include "tests/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSamba = R"({"action":"get_samba_status"})";

// A datagram socket the test owns, as a service manager's notification socket: a path under
// /tmp (outside the service's private /run) or an abstract name ("@...").
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    fd_ = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), length), 0) << name_;
  }
  ~NotifySocket() {
    if (name_[0] == '/') unlink(name_.c_str());
  }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }
  // The next datagram; empty when none came in time.
  std::string next(milliseconds timeout = patience(10s)) {
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[512];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  Fd fd_;
};

std::string uniqueName(std::string_view what) {
  static std::atomic<int> serial{0};
  return std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// The messages of the service's log lines, each without its time ("<bad line: ...>" for a line of
// another form).
std::vector<std::string> logMessages(const Service& svc) {
  std::vector<std::string> messages;
  for (const std::string& line : svc.logLines())
    messages.push_back(logMessage(line).value_or("<bad line: " + line + ">"));
  return messages;
}

// A stop's log: the line at its beginning with the connections open, the one at the grace's end
// if it came, and the one at its end with how long it took.
void expectStopLines(const std::vector<std::string>& messages,
                     const std::vector<std::string>& begin) {
  ASSERT_EQ(messages.size(), begin.size() + 1) << ::testing::PrintToString(messages);
  for (size_t i = 0; i < begin.size(); ++i) EXPECT_EQ(messages[i], begin[i]);
  EXPECT_TRUE(std::regex_match(messages.back(), std::regex("Stopped after [0-9]+ ms")))
      << messages.back();
}

TEST(Lifecycle, ReadyOnceListeningAndStoppingWhenAStopBegins) {
  for (const std::string& name :
       {"/tmp/" + uniqueName("usermgmt-notify"), "@" + uniqueName("usermgmt-notify")}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod"});
    ServiceOptions opts;
    opts.env = {"PATH=" + dir.path(), manager.env()};
    auto svc = Service::spawn(opts);
    ASSERT_TRUE(svc);
    ASSERT_EQ(manager.next(), "READY=1") << svc->logText();
    // Ready means serving: the "Listening" line is out and the socket answers at once.
    EXPECT_TRUE(svc->waitListening(1s)) << svc->logText();
    EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"nothing"})"), kUnknownActionReply);
    EXPECT_EQ(manager.next(200ms), "") << "more than one message before the stop";

    ASSERT_EQ(kill(svc->pid(), SIGTERM), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(svc->waitExit(), 0) << svc->logText();
    // A stop with nothing in flight logs its beginning and its end. (The one connection may
    // still be closing when the stop begins.)
    std::vector<std::string> messages = logMessages(*svc);
    ASSERT_EQ(messages.size(), 3u) << svc->logText();
    EXPECT_TRUE(std::regex_match(messages[1], std::regex("Stopping: [01] connections? open")))
        << messages[1];
    expectStopLines(messages, {"Listening on /var/run/usermgmt.sock", messages[1]});
  }
}

struct ActivationCase {
  const char* name;
  std::function<Fd(const NamespaceHolder&)> descriptor;  // what lands on descriptor 3
  std::vector<std::string> env;
  std::string message;  // the one log line, for a refused start
};

// A handed-over listener is served as it is: nothing removed, bound or chmod'ed (the fixture
// directory has no rm or chmod), the "Listening" line still written, and the programs it runs see
// neither the descriptor nor the variables.
TEST(Lifecycle, ServesAListeningSocketHandedOver) {
  auto holder = NamespaceHolder::create();
  ASSERT_TRUE(holder);
  Fd listener = holder->listen();
  ASSERT_TRUE(listener.valid());
  struct stat before {};
  ASSERT_EQ(stat(holder->socketPath().c_str(), &before), 0);

  FixtureDir dir;
  dir.linkTo("smbstatus", probeBinary());
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path(), "LISTEN_FDNAMES=usermgmt.sock"};
  opts.shareNamespaceOf = holder->pid();
  opts.inheritedListener = listener.get();
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  EXPECT_EQ(logMessages(*svc), std::vector<std::string>{"Listening on " + holder->socketPath()});

  std::optional<std::string> report = replyData(roundTrip(holder->socketPath(), kSamba));
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("fds=0 1 2\n"), std::string::npos) << *report;
  EXPECT_NE(report->find("sigblk=0000000000000000\n"), std::string::npos) << *report;
  EXPECT_EQ(report->find("env=LISTEN_"), std::string::npos) << *report;

  struct stat after {};
  ASSERT_EQ(stat(holder->socketPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0777u);
}

TEST(Lifecycle, AWrongDescriptorHandedOverIsAFailedStart) {
  const std::vector<ActivationCase> cases = {
      {"a regular file",
       [](const NamespaceHolder&) { return Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); },
       {},
       "socket activation: descriptor 3: getsockopt: socket operation on non-socket"},
      {"a socket that does not listen",
       [](const NamespaceHolder&) { return Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); },
       {},
       "socket activation: descriptor 3: not a listening Unix stream socket"},
      {"a datagram socket",
       [](const NamespaceHolder&) { return Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); },
       {},
       "socket activation: descriptor 3: not a listening Unix stream socket"},
      {"two sockets",
       [](const NamespaceHolder& h) { return h.listen(); },
       {"LISTEN_FDS=2"},
       "socket activation: LISTEN_FDS=2: want exactly 1"},
      // Looked at before the service opens anything that could take number 3.
      {"nothing",
       [](const NamespaceHolder&) { return Fd(); },
       {},
       "socket activation: descriptor 3: not open"},
  };
  for (const ActivationCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = NamespaceHolder::create();
    ASSERT_TRUE(holder);
    Fd handed = c.descriptor(*holder);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod"});
    ServiceOptions opts;
    opts.env = c.env;
    opts.env.push_back("PATH=" + dir.path());
    opts.shareNamespaceOf = holder->pid();
    opts.inheritedListener = handed.get();
    opts.listenVariablesAlone = !handed.valid();
    auto svc = Service::spawn(opts);
    ASSERT_TRUE(svc);
    EXPECT_EQ(svc->waitExit(), 1);
    std::vector<std::string> lines = svc->logLines();
    ASSERT_EQ(lines.size(), 1u) << svc->logText();
    EXPECT_EQ(logMessage(lines[0]), c.message);
  }
}

// Descriptors a careless parent left open (3 to 9, or 4 to 9 beside a listener handed over on 3)
// are closed at start: the service holds none of them while it serves.
TEST(Lifecycle, InheritedDescriptorsAreClosedAtStart) {
  for (bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "socket handed over" : "socket bound");
    auto holder = NamespaceHolder::create();
    ASSERT_TRUE(holder);
    Fd listener = handedOver ? holder->listen() : Fd();
    FixtureDir dir;
    dir.linkHost({"rm", "chmod"});
    ServiceOptions opts;
    opts.env = {"PATH=" + dir.path()};
    opts.shareNamespaceOf = holder->pid();
    opts.inheritedListener = listener.get();
    opts.inheritedStrays = 6;
    auto svc = startServing(opts);
    ASSERT_TRUE(svc);
    EXPECT_EQ(roundTrip(holder->socketPath(), R"({"action":"nothing"})"), kUnknownActionReply);
    const std::string fds = "/proc/" + std::to_string(svc->pid()) + "/fd";
    int strays = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path(), ignored).string().find(kInheritedMarker) !=
          std::string::npos) {
        ++strays;
      }
    }
    EXPECT_EQ(strays, 0);
  }
}

// Variables meant for another process (LISTEN_PID not ours) are ignored: the service binds as
// always, and its programs do not see them.
TEST(Lifecycle, ActivationVariablesForAnotherProcessAreIgnored) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod"});
  dir.linkTo("smbstatus", probeBinary());
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path(), "LISTEN_PID=1", "LISTEN_FDS=1"};
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  std::optional<std::string> report = replyData(roundTrip(svc->socketPath(), kSamba));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->find("env=LISTEN_"), std::string::npos) << *report;
}

struct InFlight {
  std::thread asking;
  CrowdResult result;
};

// `clients` requests for the slow program, asked from a thread; returns once every one of them
// has its program running.
std::unique_ptr<InFlight> startSlowRequests(Service& svc, const std::string& path, size_t clients) {
  auto flight = std::make_unique<InFlight>();
  flight->asking = std::thread(
      [path, clients, f = flight.get()] { f->result = askAtOnce(path, kSamba, clients); });
  waitUntil(patience(5s), [&] { return childrenOf(svc.pid()).size() >= clients; });
  EXPECT_EQ(childrenOf(svc.pid()).size(), clients);
  return flight;
}

// A stop with requests in flight answers each exactly, then exits 0; the socket file goes unless
// it was handed over, and a handed-over listener stays listening for the next process.
TEST(Lifecycle, StopAnswersEveryRequestInFlight) {
  for (bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "socket handed over" : "socket bound");
    auto holder = NamespaceHolder::create();
    ASSERT_TRUE(holder);
    Fd listener = handedOver ? holder->listen() : Fd();
    FixtureDir dir;
    dir.linkHost({"rm", "chmod", "sleep"});
    // Each program runs until the stop has begun: all eight are in flight when it begins.
    const std::string gate = dir.path() + "/stop-begun";
    dir.script("smbstatus", "while [ ! -e " + gate + " ]; do sleep 0.05; done; printf done");
    ServiceOptions opts;
    opts.env = {"PATH=" + dir.path()};
    opts.shareNamespaceOf = holder->pid();
    opts.inheritedListener = listener.get();
    auto svc = startServing(opts);
    ASSERT_TRUE(svc);
    const std::string path = holder->socketPath();

    constexpr size_t kClients = 8;
    auto flight = startSlowRequests(*svc, path, kClients);
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(svc->pid(), SIGTERM), 0);
    EXPECT_TRUE(svc->waitForLog(
        [](const std::vector<std::string>& lines) {
          return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Stopping: ") != std::string::npos;
          });
        },
        10s))
        << svc->logText();
    EXPECT_TRUE(std::ofstream(gate).good()) << gate;
    EXPECT_EQ(svc->waitExit(), 0) << svc->logText();
    auto drained = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled);
    flight->asking.join();
    EXPECT_EQ(std::count(flight->result.replies.begin(), flight->result.replies.end(),
                         successReply("done")),
              static_cast<long>(kClients));
    EXPECT_TRUE(childrenOf(svc->pid()).empty());
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, handedOver);
    // The "Listening" line names the socket served: the one handed over by its own address.
    expectStopLines(logMessages(*svc),
                    {"Listening on " + (handedOver ? path : "/var/run/usermgmt.sock"),
                     "Stopping: 8 connections open"});
    std::printf("%s: %zu requests in flight answered; drained in %lld ms\n",
                handedOver ? "handed over" : "bound", kClients,
                static_cast<long long>(drained.count()));
    if (handedOver) {
      // Queued for whoever serves next.
      Fd queued = connectTo(path);
      EXPECT_TRUE(queued.valid()) << describeErrno(errno);
    }
  }
}

// The programs still running (a smbstatus with a child in the background, and get_users's bash
// with a getent that hangs and awk) are killed with everything they started before the exit: with
// no manager to kill what is left, nothing of theirs outlives the service.
TEST(Lifecycle, ASecondSignalEndsTheServiceAtOnceAndKillsWhatItStarted) {
  const std::string marker = "8" + std::to_string(getpid()) + ".5";
  FixtureDir dir;
  auto svc = startWithFixtures(dir, "sleep " + marker + " & sleep " + marker + "; printf done",
                               "exec sleep " + marker);
  ASSERT_TRUE(svc);
  const std::string path = svc->socketPath();
  std::thread samba([&] { askAtOnce(path, kSamba, 1); });
  std::thread users([&] { askAtOnce(path, R"({"action":"get_users"})", 1); });
  EXPECT_TRUE(waitUntil(patience(10s), [&] { return processesMarked(marker).size() == 3; }));
  ASSERT_EQ(kill(svc->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(svc->running()) << "the first signal did not wait for the requests in flight";
  ASSERT_EQ(kill(svc->pid(), SIGINT), 0);
  EXPECT_EQ(svc->waitExit(2s), 128 + SIGINT);
  samba.join();
  users.join();
  // Killed ones may still be ending a moment.
  waitUntil(patience(2s), [&] { return processesMarked(marker).empty(); });
  const std::vector<pid_t> left = processesMarked(marker);
  for (pid_t pid : left) kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the service";
}

// A manager whose notification queue is full (it does not read) holds neither the start nor the
// stop: each notice it cannot take is a log line, the first signal begins the stop at once (the
// socket file goes) and the second ends the service at once.
TEST(Lifecycle, AFullNotifyReceiverDelaysNeitherSignal) {
  const std::string name = "@" + uniqueName("usermgmt-notify-full");
  NotifySocket manager(name);
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    Fd filler(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int sent = 0;
    while (sendto(filler.get(), "X", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), length) ==
               1 &&
           sent < 100000) {
      ++sent;
    }
    ASSERT_EQ(errno, EAGAIN) << describeErrno(errno) << " after " << sent;
  }
  FixtureDir dir;
  dir.linkHost({"rm", "chmod", "sleep"});
  dir.script("smbstatus", "sleep 20; printf done");
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path(), manager.env()};
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  const std::string notifyFailed = "notify " + name + ": sendto: ";
  auto logged = [&](size_t times) {
    return svc->waitForLog(
        [&](const std::vector<std::string>& lines) {
          return static_cast<size_t>(
                     std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                       return line.find(notifyFailed) != std::string::npos;
                     })) >= times;
        },
        5s);
  };
  EXPECT_TRUE(logged(1)) << svc->logText();
  auto flight = startSlowRequests(*svc, svc->socketPath(), 1);

  const std::string socketFile = svc->socketPath();
  const auto first = Clock::now();
  ASSERT_EQ(kill(svc->pid(), SIGTERM), 0);
  while (access(socketFile.c_str(), F_OK) == 0 && Clock::now() - first < patience(5s))
    std::this_thread::sleep_for(1ms);
  const auto begun = Clock::now();
  EXPECT_NE(access(socketFile.c_str(), F_OK), 0) << "the first signal did not begin the stop";
  EXPECT_TRUE(logged(2)) << svc->logText();
  EXPECT_TRUE(svc->running()) << "the first signal did not wait for the request in flight";
  const auto second = Clock::now();
  ASSERT_EQ(kill(svc->pid(), SIGTERM), 0);
  EXPECT_EQ(svc->waitExit(2s), 128 + SIGTERM) << svc->logText();
  const auto exited = Clock::now();
  flight->asking.join();
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<milliseconds>(d).count());
  };
  std::printf(
      "full notify receiver: stop begun %lld ms after the first signal, exit %lld ms after "
      "the second\n",
      ms(begun - first), ms(exited - second));
}

// A stop asked for at any instant of the start-up is an orderly one: once the program's first step
// has blocked the stop signals (its SigBlk shows it), a SIGTERM makes the service stop as soon as
// it serves and exit 0, leaving no socket file. Only a signal before that step (a few microseconds
// after the exec natively, longer under the sanitizers' start-up) can still end it by the default
// action, and then there is no socket file yet. The last try waits for that step however long the
// start takes (a loaded host, an emulator), so that at least one signal comes past it.
TEST(Lifecycle, AStopSignalDuringStartUpIsAnOrderlyStop) {
  auto holder = NamespaceHolder::create();
  ASSERT_TRUE(holder);
  FixtureDir dir;
  dir.linkHost({"rm", "chmod"});
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  opts.shareNamespaceOf = holder->pid();
  auto stopSignalBlocked = [](pid_t pid) {
    const std::string status = readProcFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 8), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
  };
  // Under an emulator /proc shows the emulator's own mask, not the service's: there the
  // "Listening" line, which comes later, shows that the first step is past.
  auto waitPastFirstStep = [&](Service& svc) {
    if (underEmulation()) return svc.waitListening();
    return waitUntil(patience(10s), [&] { return stopSignalBlocked(svc.pid()); }).has_value();
  };
  constexpr int kAfterFirstStep = -1;
  int orderly = 0, blocked = 0, tries = 0;
  for (int delayUs :
       {0, 200, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000, 100000, kAfterFirstStep}) {
    for (int round = 0; round < 2; ++round, ++tries) {
      SCOPED_TRACE(delayUs == kAfterFirstStep ? "after the first step"
                                              : std::to_string(delayUs) + " us");
      auto svc = Service::spawn(opts);
      ASSERT_TRUE(svc);
      if (delayUs == kAfterFirstStep) {
        ASSERT_TRUE(waitPastFirstStep(*svc)) << svc->logText();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      }
      const bool pastFirstStep =
          delayUs == kAfterFirstStep || (!underEmulation() && stopSignalBlocked(svc->pid()));
      ASSERT_EQ(kill(svc->pid(), SIGTERM), 0);
      const std::optional<int> status = svc->waitExit(10s);
      ASSERT_TRUE(status);
      if (pastFirstStep) {
        ++blocked;
        EXPECT_EQ(*status, 0) << "a stop signal after the first step" << svc->logText();
      } else {
        EXPECT_TRUE(*status == 0 || *status == 128 + SIGTERM) << *status << svc->logText();
      }
      if (*status == 0) ++orderly;
      EXPECT_NE(access(holder->socketPath().c_str(), F_OK), 0) << "the socket file was left";
    }
  }
  std::printf("early stop signals: %d of %d orderly stops, %d sent past the first step\n", orderly,
              tries, blocked);
  if (underEmulation()) {
    // What /proc shows is the emulator's own mask, but the latest signals come after the
    // emulator's start-up too.
    EXPECT_GT(orderly, 0) << "no signal reached the service past its first step";
  } else {
    EXPECT_GT(blocked, 0) << "no signal reached the service past its first step";
  }
}

// The end of the grace, 30 s into a stop: programs still running are killed (their clients get
// the runner's failure), a request waiting for a run slot and a connection that never sent its
// request are answered "service is stopping", and the service exits 0 with no child left. A
// request arriving whole during the drain, on a connection accepted before it, is answered as
// always.
TEST(Lifecycle, TheGracesEndKillsProgramsAndAnswersEveryoneStillWaiting) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod", "sleep"});
  dir.script("smbstatus", "exec sleep 1000");
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  const std::string path = svc->socketPath();

  // The per-user bound of 8, all taken by this test's user id.
  constexpr size_t kRunsPerUser = 8;
  auto flight = startSlowRequests(*svc, path, kRunsPerUser);
  std::vector<pid_t> programs;
  for (const auto& [pid, state] : childrenOf(svc->pid())) programs.push_back(pid);
  const int before = settledFdCount(svc->pid());
  Fd ninth = connectTo(path);
  ASSERT_TRUE(ninth.valid()) << describeErrno(errno);
  ASSERT_TRUE(sendAll(ninth.get(), kSamba));
  ASSERT_EQ(shutdown(ninth.get(), SHUT_WR), 0);
  Fd silent = connectTo(path);
  Fd late = connectTo(path);
  ASSERT_TRUE(silent.valid() && late.valid()) << describeErrno(errno);
  // All three accepted before the stop begins.
  EXPECT_EQ(waitForFdCount(svc->pid(), before + 3), before + 3);

  const auto signalled = Clock::now();
  ASSERT_EQ(kill(svc->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(sendAll(late.get(), R"({"action":"nothing"})"));
  EXPECT_EQ(readToEnd(late.get(), 10s), kUnknownActionReply);
  const auto lateAnswered = Clock::now();
  EXPECT_FALSE(readableWithin(ninth.get(), 0ms)) << "answered before the grace ended";
  EXPECT_FALSE(readableWithin(silent.get(), 0ms)) << "answered before the grace ended";

  EXPECT_EQ(readToEnd(ninth.get(), 60s), failureReply("service is stopping"));
  const auto ninthAnswered = Clock::now();
  EXPECT_EQ(readToEnd(silent.get(), 10s), failureReply("service is stopping"));
  EXPECT_EQ(svc->waitExit(20s), 0) << svc->logText();
  const auto exited = Clock::now();
  flight->asking.join();
  EXPECT_EQ(std::count(flight->result.replies.begin(), flight->result.replies.end(),
                       failureReply("signal: killed")),
            static_cast<long>(kRunsPerUser))
      << (flight->result.replies.empty() ? "" : flight->result.replies[0]);
  for (pid_t program : programs) EXPECT_NE(kill(program, 0), 0) << program << " still runs";
  // The eight runs and the three accepted before the stop; at the grace's end all but the late one.
  expectStopLines(logMessages(*svc),
                  {"Listening on /var/run/usermgmt.sock", "Stopping: 11 connections open",
                   "Stopping: 10 connections still open after 30 s"});

  auto sinceSignal = [&](Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t - signalled).count();
  };
  // The grace is 30 s; the rest is the kill, the reaping and the exit.
  EXPECT_GE(sinceSignal(ninthAnswered), 29000);
  EXPECT_LT(sinceSignal(exited), 40000);
  std::printf(
      "late request answered %lld ms after the signal; grace's end answered at %lld ms; "
      "exit at %lld ms\n",
      static_cast<long long>(sinceSignal(lateAnswered)),
      static_cast<long long>(sinceSignal(ninthAnswered)),
      static_cast<long long>(sinceSignal(exited)));
  RecordProperty("exit_after_signal_ms", static_cast<int>(sinceSignal(exited)));
}

// 32 clients asking without pause while the service restarts every second, ten times, the listener
// held by the test as a service manager holds it: every reply exact, none refused.
TEST(Lifecycle, RestartsUnderLoadLoseNothingWithTheSocketHandedOver) {
  auto holder = NamespaceHolder::create();
  ASSERT_TRUE(holder);
  Fd listener = holder->listen(512);
  ASSERT_TRUE(listener.valid());
  FixtureDir dir;
  dir.linkHost({"sleep"});
  dir.script("smbstatus", "sleep 0.05; printf shares");
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  opts.shareNamespaceOf = holder->pid();
  opts.inheritedListener = listener.get();
  const std::string path = holder->socketPath();
  const std::string expected = successReply("shares");

  std::unique_ptr<Service> svc = startServing(opts);
  ASSERT_TRUE(svc);
  std::atomic<bool> done{false};
  std::atomic<long> replies{0}, refusals{0}, wrong{0}, longestMs{0};
  std::mutex sampleLock;
  std::string wrongSample;
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        const auto asked = Clock::now();
        std::string reply = roundTrip(path, kSamba, Ending::shutdownWrite, 30s);
        long waited = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
        long seen = longestMs;
        while (waited > seen && !longestMs.compare_exchange_weak(seen, waited)) {
        }
        if (reply == expected) {
          ++replies;
        } else {
          ++(reply.rfind("<connect failed", 0) == 0 ? refusals : wrong);
          std::lock_guard guard(sampleLock);
          if (wrongSample.empty()) wrongSample = reply;
        }
      }
    });
  }
  // Ten restarts, each after a second of serving: about 10 s, longer on a slow (sanitized) build.
  constexpr int kRestarts = 10;
  int restarts = 0;
  for (; restarts < kRestarts; ++restarts) {
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(kill(svc->pid(), SIGTERM), 0);
    ASSERT_EQ(svc->waitExit(), 0) << svc->logText();
    svc = startServing(opts);
    ASSERT_TRUE(svc);
  }
  done = true;
  for (std::thread& client : clients) client.join();
  std::printf("restarts %d: replies %ld, refusals %ld, wrong %ld, longest wait %ld ms\n", restarts,
              replies.load(), refusals.load(), wrong.load(), longestMs.load());
  RecordProperty("replies", static_cast<int>(replies));
  RecordProperty("refusals", static_cast<int>(refusals));
  RecordProperty("longest_wait_ms", static_cast<int>(longestMs));
  EXPECT_GT(replies, 0);
  EXPECT_EQ(refusals, 0) << wrongSample;
  EXPECT_EQ(wrong, 0) << wrongSample;
}

}  // namespace
}  // namespace e2e
