// Start-up of the real service: the socket it leaves, its one log line, every fatal failure with
// its exit status and line, a second instance refused while the first serves, and arguments
// refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>

#include "tests/harness.h"

namespace e2e {
namespace {

constexpr uid_t kNobody = 65534;

ServiceOptions onPath(const FixtureDir& dir, std::vector<std::string> extraEnv = {}) {
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  opts.env.insert(opts.env.end(), extraEnv.begin(), extraEnv.end());
  return opts;
}

TEST(Startup, ListensWithOneLogLineAndAnOpenSocket) {
  // What may already lie at the path: nothing, a socket left by a killed run, a plain file.
  const std::vector<std::pair<const char*, std::vector<RunEntry>>> leftovers = {
      {"nothing", {}},
      {"stale socket", {{RunEntry::Kind::socketFile, "/run/usermgmt.sock"}}},
      {"stale file", {{RunEntry::Kind::regularFile, "/run/usermgmt.sock"}}},
  };
  for (const auto& [name, entries] : leftovers) {
    SCOPED_TRACE(name);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod"});
    ServiceOptions opts = onPath(dir);
    opts.runEntries = entries;
    auto svc = startServing(opts);
    ASSERT_TRUE(svc);

    std::vector<std::string> lines = svc->logLines();
    ASSERT_EQ(lines.size(), 1u) << svc->logText();
    EXPECT_EQ(logMessage(lines[0]), "Listening on /var/run/usermgmt.sock") << lines[0];

    struct stat st {};
    ASSERT_EQ(stat(svc->socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(roundTrip(svc->socketPath(), R"({"action":"nothing"})"), kUnknownActionReply);
  }
}

// The header is local time, as TZ in the service's environment sets it.
TEST(Startup, LogLineCarriesLocalTime) {
  const std::vector<std::pair<std::string, long>> zones = {{"TZ=UTC0", 0},
                                                           {"TZ=<+0530>-05:30", 19800}};
  for (const auto& [zone, offset] : zones) {
    SCOPED_TRACE(zone);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod"});
    time_t before = time(nullptr);
    auto svc = startServing(onPath(dir, {zone}));
    ASSERT_TRUE(svc);
    std::string line = svc->logLines().at(0);
    std::tm tm{};
    std::istringstream in(line);
    in >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
    ASSERT_FALSE(in.fail()) << line;
    long shown = static_cast<long>(timegm(&tm)) - offset;
    // Loose on purpose: only a wrong zone (hours off) or a broken header should fail this.
    EXPECT_LE(std::labs(shown - static_cast<long>(before)), 600) << line;
  }
}

// The soft descriptor limit is raised to the hard one, so that the service's own caps decide.
TEST(Startup, RaisesSoftFileLimitToHard) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod"});
  ServiceOptions opts = onPath(dir);
  opts.fileLimit = FileLimit{256, 4096};
  auto svc = startServing(opts);
  ASSERT_TRUE(svc);
  std::ifstream limits("/proc/" + std::to_string(svc->pid()) + "/limits");
  std::string found;
  for (std::string line; std::getline(limits, line);)
    if (line.rfind("Max open files", 0) == 0) found = line;
  std::istringstream fields(found.substr(std::string("Max open files").size()));
  unsigned long soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, 4096u) << found;
  EXPECT_EQ(hard, 4096u) << found;
}

// What the service holds of each kind, by the link names of /proc/PID/fd ("anon_inode:[eventfd]").
std::map<std::string, int> descriptorKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code err;
  for (std::filesystem::directory_iterator it(dir, err), end; !err && it != end;
       it.increment(err)) {
    std::error_code unread;
    ++kinds[std::filesystem::read_symlink(it->path(), unread).string()];
  }
  return kinds;
}

// Each loop is woken from other threads (a run slot, the stop) through one eventfd, its mailbox's:
// as many eventfds as epoll instances, one of each per loop.
TEST(Startup, EachLoopHoldsOneWakeUpDescriptor) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod"});
  auto svc = startServing(onPath(dir));
  ASSERT_TRUE(svc);
  std::map<std::string, int> kinds = descriptorKinds(svc->pid());
  EXPECT_GE(kinds["anon_inode:[eventpoll]"], 1);
  EXPECT_EQ(kinds["anon_inode:[eventfd]"], kinds["anon_inode:[eventpoll]"]);
}

struct FailureCase {
  const char* name;
  std::function<void(FixtureDir&)> fixture;  // fills the PATH directory
  std::vector<RunEntry> runEntries;
  std::optional<uid_t> uid;
  std::string message;  // "{dir}" stands for the fixture directory
};

void expectFatal(const std::vector<FailureCase>& cases);

TEST(Startup, FatalFailuresLogOneLineAndExitWithStatus1) {
  const RunEntry dirAtPath{RunEntry::Kind::directory, "/run/usermgmt.sock"};
  const RunEntry socketAtPath{RunEntry::Kind::socketFile, "/run/usermgmt.sock"};
  const std::vector<FailureCase> cases = {
      {"rm missing",
       [](FixtureDir& d) { d.linkHost({"chmod"}); },
       {},
       {},
       R"(exec: "rm": executable file not found in $PATH)"},
      {"rm not executable",
       [](FixtureDir& d) {
         d.linkHost({"chmod"});
         std::ofstream(d.path() + "/rm") << "#!/bin/sh\n";
       },
       {},
       {},
       R"(exec: "rm": executable file not found in $PATH)"},
      {"chmod missing",
       [](FixtureDir& d) { d.linkHost({"rm"}); },
       {},
       {},
       R"(exec: "chmod": executable file not found in $PATH)"},
      {"rm fails",
       [](FixtureDir& d) {
         d.linkHost({"chmod"});
         d.script("rm", "echo 'rm: refused' >&2; exit 1");
       },
       {},
       {},
       "exit status 1"},
      {"rm fails with 3",
       [](FixtureDir& d) {
         d.linkHost({"chmod"});
         d.script("rm", "exit 3");
       },
       {},
       {},
       "exit status 3"},
      {"rm killed",
       [](FixtureDir& d) {
         d.linkHost({"chmod"});
         d.script("rm", "kill -KILL $$");
       },
       {},
       {},
       "signal: killed"},
      {"rm not a program",
       [](FixtureDir& d) {
         d.linkHost({"chmod"});
         std::ofstream(d.path() + "/rm") << "not a program\n";
         chmod((d.path() + "/rm").c_str(), 0755);
       },
       {},
       {},
       "fork/exec {dir}/rm: exec format error"},
      {"chmod fails",
       [](FixtureDir& d) {
         d.linkHost({"rm"});
         d.script("chmod", "exit 1");
       },
       {},
       {},
       "exit status 1"},
      {"chmod terminated",
       [](FixtureDir& d) {
         d.linkHost({"rm"});
         d.script("chmod", "kill -TERM $$");
       },
       {},
       {},
       "signal: terminated"},
      // The real rm refuses a directory even with -f.
      {"directory at the path",
       [](FixtureDir& d) {
         d.linkHost({"rm", "chmod"});
       },
       {dirAtPath},
       {},
       "exit status 1"},
      // Nothing is removed before the bind: a file the (fake) rm left makes the bind fail.
      {"rm leaves the file",
       [](FixtureDir& d) {
         d.linkHost({"chmod"});
         d.script("rm", "exit 0");
       },
       {socketAtPath},
       {},
       "listen unix /var/run/usermgmt.sock: bind: address already in use"},
  };
  expectFatal(cases);
}

// As a user who may not write /run (only root can start the service as another user id).
TEST(Startup, ARunDirectoryTheServiceCannotWriteIsFatal) {
  E2E_SKIP_UNLESS_ROOT("starting the service as user nobody");
  const RunEntry fileAtPath{RunEntry::Kind::regularFile, "/run/usermgmt.sock"};
  expectFatal({
      {"run directory not writable",
       [](FixtureDir& d) {
         d.linkHost({"rm", "chmod"});
       },
       {},
       kNobody,
       "listen unix /var/run/usermgmt.sock: bind: permission denied"},
      {"run directory not writable, file present",
       [](FixtureDir& d) {
         d.linkHost({"rm", "chmod"});
       },
       {fileAtPath},
       kNobody,
       "exit status 1"},
  });
}

// Each case: one fatal log line with the expected message, then exit status 1.
void expectFatal(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    c.fixture(dir);
    ServiceOptions opts = onPath(dir);
    opts.runEntries = c.runEntries;
    opts.uid = c.uid;
    auto svc = Service::spawn(opts);
    ASSERT_TRUE(svc);
    EXPECT_EQ(svc->waitExit(), 1) << svc->logText();
    std::string expected = c.message;
    if (size_t at = expected.find("{dir}"); at != std::string::npos)
      expected.replace(at, 5, dir.path());
    std::vector<std::string> lines = svc->logLines();
    ASSERT_EQ(lines.size(), 1u) << svc->logText();
    EXPECT_EQ(logMessage(lines[0]), expected) << lines[0];
  }
}

ino_t socketInode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A second instance finds the first accepting and touches nothing: the first keeps its socket
// and serves on. (ListensWithOneLogLineAndAnOpenSocket shows a stale socket file still removed.)
TEST(Startup, SecondInstanceIsRefusedWhileTheFirstServes) {
  FixtureDir firstDir, secondDir;
  firstDir.linkHost({"rm", "chmod"});
  firstDir.script("smbstatus", "printf first");
  secondDir.linkHost({"rm", "chmod"});
  secondDir.script("smbstatus", "printf second");

  auto first = startServing(onPath(firstDir));
  ASSERT_TRUE(first);
  const ino_t inode = socketInode(first->socketPath());
  ASSERT_NE(inode, 0u);

  ServiceOptions opts = onPath(secondDir);
  opts.shareNamespaceOf = first->pid();
  auto second = Service::spawn(opts);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->waitExit(), 1) << second->logText();
  std::vector<std::string> lines = second->logLines();
  ASSERT_EQ(lines.size(), 1u) << second->logText();
  EXPECT_EQ(logMessage(lines[0]),
            "listen unix /var/run/usermgmt.sock: bind: address already in use");

  EXPECT_TRUE(first->running());
  EXPECT_EQ(socketInode(first->socketPath()), inode);
  EXPECT_EQ(roundTrip(first->socketPath(), R"({"action":"get_samba_status"})"),
            successReply("first"));
}

// Any argument is refused with one usage line and status 2 before anything is touched: the
// socket of a running first instance stays, and no host program runs.
TEST(Startup, AnyArgumentIsAUsageErrorThatTouchesNothing) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod"});
  auto first = startServing(onPath(dir));
  ASSERT_TRUE(first);
  const ino_t inode = socketInode(first->socketPath());

  FixtureDir tattler;  // records any start-up command the refused instance would run
  const std::string ran = tattler.path() + "/ran";
  tattler.script("rm", "echo rm >> " + ran);
  tattler.script("chmod", "echo chmod >> " + ran);
  const std::vector<std::vector<std::string>> argumentLists = {
      {"--version"}, {"--help"}, {"stray"}, {"-h", "--version"}, {""}};
  for (const std::vector<std::string>& args : argumentLists) {
    SCOPED_TRACE(args.front());
    ServiceOptions opts = onPath(tattler);
    opts.args = args;
    opts.shareNamespaceOf = first->pid();
    auto refused = Service::spawn(opts);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->waitExit(), 2);
    EXPECT_EQ(refused->logText(), "usage: usermgmtd (it takes no arguments)\n");
    EXPECT_EQ(socketInode(first->socketPath()), inode);
    EXPECT_NE(access(ran.c_str(), F_OK), 0) << "a start-up command ran";
  }
  EXPECT_EQ(roundTrip(first->socketPath(), R"({"action":"nothing"})"), kUnknownActionReply);
}

}  // namespace
}  // namespace e2e
