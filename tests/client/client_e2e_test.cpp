// usermgmtctl against the real service in a private mount namespace (fixture getent and
// smbstatus first on its PATH), against a stand-in server where the test must see the request,
// and against no service at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/client/run_program.h"
#include "tests/harness.h"

namespace e2e {
namespace {

const std::string kClient = USERMGMTCTL_PATH;

std::unique_ptr<Service> startWith(const FixtureDir& dir) {
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  return startServing(opts);
}

ProgramRun client(const Service& svc, std::vector<std::string> args, std::string_view input = "") {
  args.insert(args.begin(), {kClient, "--socket", svc.socketPath()});
  return runProgram(args, input);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A getent that prints these lines, one byte that is not UTF-8 among them.
const char* kGetent =
    "printf '%s\\n' 'root:x:0:0:root:/root:/bin/bash'"
    " 'alice:x:1000:1000:Alice <a&b> \"A\":/home/alice:/bin/bash'"
    " 'bob:x:1001:1001::/home/bob:/bin/false'\n"
    "printf 'nobody:x:65534:65534:\\377:/nonexistent:/usr/sbin/nologin\\n'\n";

TEST(ClientE2e, GetUsersPrintsTheAccountLinesAsText) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod", "bash", "awk"});
  dir.script("getent", kGetent);
  auto svc = startWith(dir);
  ASSERT_TRUE(svc);

  ProgramRun run = client(*svc, {"get_users"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "alice:x:1000:1000:Alice <a&b> \"A\":/home/alice:/bin/bash\n"
            "nobody:x:65534:65534:\xEF\xBF\xBD:/nonexistent:/usr/sbin/nologin\n");
  EXPECT_EQ(run.err, "");

  // Raw: the reply byte for byte, line feed included, as any other client receives it.
  ProgramRun raw = client(*svc, {"--raw", "get_users"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out,
            successReply("alice:x:1000:1000:Alice \\u003ca\\u0026b\\u003e \\\"A\\\":"
                         "/home/alice:/bin/bash\\n"
                         "nobody:x:65534:65534:\\ufffd:/nonexistent:/usr/sbin/nologin\\n"));
  EXPECT_EQ(raw.out, roundTrip(svc->socketPath(), R"({"action":"get_users"})"));
  EXPECT_EQ(raw.err, "");
}

TEST(ClientE2e, GetSambaStatusPrintsTheOutputWithoutAddingALineFeed) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod"});
  dir.script("smbstatus",
             "echo 'Samba version 4.17.12-Debian'\n"
             "echo 'No locked files' >&2\n"
             "printf 'last line\\ttabbed'\n");
  auto svc = startWith(dir);
  ASSERT_TRUE(svc);
  ProgramRun run = client(*svc, {"get_samba_status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Samba version 4.17.12-Debian\nNo locked files\nlast line\ttabbed");
  EXPECT_EQ(run.err, "");
}

// The service's failure text reaches standard error whole; standard output stays empty.
TEST(ClientE2e, AFailingActionPrintsTheErrorAndExitsOne) {
  struct Case {
    const char* name;
    std::string smbstatus;  // empty: none on PATH
    std::string err;
    std::string raw;
  };
  const Case cases[] = {
      {"exit status", "echo 'cannot open locking.tdb'\nexit 1",
       "usermgmtctl: get_samba_status: exit status 1\n", failureReply("exit status 1")},
      {"not installed", "",
       "usermgmtctl: get_samba_status: exec: \"smbstatus\": executable file not found in $PATH\n",
       failureReply(R"(exec: "smbstatus": executable file not found in $PATH)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    dir.linkHost({"rm", "chmod"});
    if (!c.smbstatus.empty()) dir.script("smbstatus", c.smbstatus);
    auto svc = startWith(dir);
    ASSERT_TRUE(svc);
    ProgramRun run = client(*svc, {"get_samba_status"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    ProgramRun raw = client(*svc, {"get_samba_status", "--raw"});
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(raw.out, c.raw);
    EXPECT_EQ(raw.err, "");
  }
}

TEST(ClientE2e, CreateUserSendsTheNameAndPasswordTheServiceAccepts) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod"});
  auto svc = startWith(dir);
  ASSERT_TRUE(svc);
  // Quotes, backslashes and braces in both texts: a request built without escaping would be
  // refused by the service with a syntax error.
  const std::vector<std::string> names = {"alice", "o\"brien\\", "\"},\"x\":{\"", ""};
  for (const std::string& name : names) {
    for (bool admin : {false, true}) {
      std::vector<std::string> args = {"create_user", "--username", name, "--password-stdin"};
      if (admin) args.push_back("--admin");
      ProgramRun run = client(*svc, args, "pa\"ss}\\word\nsecond line\n");
      EXPECT_EQ(run.status, 0) << name << ": " << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
    }
  }
  ProgramRun raw = client(*svc, {"--raw", "create_user", "--username=u", "--password-stdin"}, "pw");
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.out, "{\"success\":true,\"data\":null}\n");
}

// A stand-in service on a socket of the test's own: it keeps the request, and while the client
// waits for the reply (the password read and sent) it reads the client's command line and
// environment through the peer's process id.
struct Recorder {
  std::string path;
  int listener = -1;
  std::string request, cmdline, environ;
  std::thread thread;

  Recorder(const std::string& dir, std::string reply) : path(dir + "/recorder.sock") {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0) {
      ADD_FAILURE() << "recorder socket";
    }
    thread = std::thread([this, reply = std::move(reply)] {
      Fd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      std::optional<std::string> got = readToEnd(conn.get());
      request = got.value_or("<no end of request>");
      ucred peer{};
      socklen_t size = sizeof peer;
      getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size);
      cmdline = fileText("/proc/" + std::to_string(peer.pid) + "/cmdline");
      environ = fileText("/proc/" + std::to_string(peer.pid) + "/environ");
      sendAll(conn.get(), reply);
    });
  }
  ~Recorder() {
    if (thread.joinable()) thread.join();
    close(listener);
  }
};

TEST(ClientE2e, ThePasswordTravelsOnStandardInputNeverInTheCommandLine) {
  FixtureDir dir;
  Recorder recorder(dir.path(), "{\"success\":true,\"data\":null}\n");
  const std::vector<std::string> argv = {
      kClient,      "--socket", recorder.path,      "create_user",
      "--username", "carol",    "--password-stdin", "--admin"};
  ProgramRun run = runProgram(argv, "Tr0ub4dor&3\n");
  recorder.thread.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      recorder.request,
      R"({"action":"create_user","params":{"username":"carol","password":"Tr0ub4dor\u00263","is_admin":true}})");
  std::string expectedArgv;
  for (const std::string& arg : argv) expectedArgv += arg + '\0';
  if (underEmulation()) {
    // What the host sees starts with the emulator's own arguments.
    EXPECT_TRUE(recorder.cmdline.ends_with(expectedArgv)) << recorder.cmdline;
  } else {
    EXPECT_EQ(recorder.cmdline, expectedArgv);
  }
  EXPECT_EQ(recorder.cmdline.find("Tr0ub4dor"), std::string::npos);
  EXPECT_EQ(recorder.environ.find("Tr0ub4dor"), std::string::npos);
}

// A failure reply to create_user: what the service would say when it refuses an account.
TEST(ClientE2e, ARefusedCreateUserPrintsTheErrorAndExitsOne) {
  FixtureDir dir;
  Recorder recorder(dir.path(),
                    "{\"success\":false,\"data\":null,\"error\":\"user \\\"carol\\\" exists\"}\n");
  ProgramRun run = runProgram({kClient, "--socket", recorder.path, "create_user", "--username",
                               "carol", "--password-stdin"},
                              "pw\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "usermgmtctl: create_user: user \"carol\" exists\n");
}

// No password, or an empty one, is refused before anything is sent: one line, status 2.
TEST(ClientE2e, AMissingOrEmptyPasswordIsRefused) {
  FixtureDir dir;
  Recorder recorder(dir.path(), "{\"success\":true,\"data\":null}\n");
  for (std::string_view input : {"", "\n"}) {
    ProgramRun run = runProgram({kClient, "--socket", recorder.path, "create_user", "--username",
                                 "dave", "--password-stdin"},
                                input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usermgmtctl: --password-stdin: no password on standard input\n");
  }
  // Nothing reached the stand-in: it is still waiting for its one connection.
  EXPECT_EQ(runProgram({kClient, "--socket", recorder.path, "get_users"}).status, 0);
  recorder.thread.join();
  EXPECT_EQ(recorder.request, R"({"action":"get_users"})");
}

// What answers on the socket but is not the service: a close or a reset before any byte is "no
// reply" (status 2), bytes that are not the protocol's are said to be so (status 3, --raw too).
TEST(ClientE2e, NoReplyAndAReplyThatIsNotTheProtocolsHaveTheirOwnStatus) {
  struct Case {
    const char* name;
    std::string reply;
    bool readRequest;
    int status;
    std::string err;  // "{path}" stands for the socket
  };
  const Case cases[] = {
      {"closed", "", true, 2, "usermgmtctl: no reply from {path}\n"},
      {"reset", "", false, 2, "usermgmtctl: no reply from {path}\n"},
      {"not JSON", "HTTP/1.1 400 Bad Request\r\n\r\n", true, 3,
       "usermgmtctl: get_users: not a usermgmtd reply: invalid character 'H' looking for "
       "beginning of value\n"},
      {"another object", "{\"ok\":true}\n", true, 3,
       "usermgmtctl: get_users: not a usermgmtd reply: no \"success\" flag\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool raw : {false, true}) {
      FixtureDir dir;
      const std::string path = dir.path() + "/other.sock";
      Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(listener.get(), 1), 0);
      std::thread other([&] {
        Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.readRequest) {
          readToEnd(conn.get());
        } else {
          readableWithin(conn.get(), 5s);  // and left unread: the close resets the connection
        }
        sendAll(conn.get(), c.reply);
      });
      std::vector<std::string> argv = {kClient, "--socket", path, "get_users"};
      if (raw) argv.push_back("--raw");
      ProgramRun run = runProgram(argv);
      other.join();
      std::string err = c.err;
      if (size_t at = err.find("{path}"); at != std::string::npos) err.replace(at, 6, path);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.err, err);
      EXPECT_EQ(run.out, raw && c.status == 3 ? c.reply : "");
    }
  }
}

TEST(ClientE2e, AnUnreachableServiceGivesOneLineNamingTheSocketAndExitTwo) {
  FixtureDir dir;
  std::string missing = dir.path() + "/none.sock";
  ProgramRun run = runProgram({kClient, "--socket", missing, "get_users"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "usermgmtctl: cannot reach " + missing + ": no such file or directory\n");

  // A socket file that a killed service left behind: nobody listens on it.
  std::string stale = dir.path() + "/stale.sock";
  Fd bound(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale.data(), stale.size());
  ASSERT_EQ(bind(bound.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ProgramRun refused = runProgram({kClient, "get_users", "--socket", stale});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "usermgmtctl: cannot reach " + stale + ": connection refused\n");

  // The default path, in a namespace of its own with an empty /run.
  // Not root: in a user namespace of its own, where the caller is root (-r).
  std::vector<std::string> unshare = {"/usr/bin/unshare", "-m", "--propagation", "private"};
  if (ownUserNamespace()) unshare.push_back("-r");
  unshare.insert(unshare.end(),
                 {"sh", "-c", "mount -t tmpfs tmpfs /run && exec \"$0\" get_users", kClient});
  ProgramRun standard = runProgram(unshare);
  EXPECT_EQ(standard.status, 2);
  EXPECT_EQ(standard.err,
            "usermgmtctl: cannot reach /var/run/usermgmt.sock: no such file or directory\n");
}

// Without --socket the client finds the service at its standard path, /var/run/usermgmt.sock.
TEST(ClientE2e, TheDefaultSocketIsTheServicesOwnPath) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod"});
  dir.script("smbstatus", "echo 'status'");
  auto svc = startWith(dir);
  ASSERT_TRUE(svc);
  std::vector<std::string> argv = enterNamespaceOf(svc->pid());
  argv.insert(argv.end(), {kClient, "get_samba_status"});
  ProgramRun run = runProgram(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "status\n");
}

// A host program that hangs: the client gives up at its time limit with one line and status 2;
// --timeout 0 waits for the reply however long it takes.
TEST(ClientE2e, NoReplyInTimeGivesOneLineAndExitTwo) {
  FixtureDir dir;
  dir.linkHost({"rm", "chmod", "sleep"});
  dir.script("smbstatus", "sleep 3; printf late");
  auto svc = startWith(dir);
  ASSERT_TRUE(svc);
  auto started = std::chrono::steady_clock::now();
  ProgramRun run = client(*svc, {"--timeout", "1", "get_samba_status"});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "usermgmtctl: no reply from " + svc->socketPath() + " within 1 s\n");
  EXPECT_LT(waited, std::chrono::milliseconds(2900)) << "waited for the program after all";

  ProgramRun patient = client(*svc, {"--timeout=0", "get_samba_status"});
  EXPECT_EQ(patient.status, 0) << patient.err;
  EXPECT_EQ(patient.out, "late");
}

TEST(ClientE2e, VersionNamesTheProgramAndTheProjectVersion) {
  ProgramRun run = runProgram({kClient, "--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("usermgmtctl ") + USERMGMT_TEST_VERSION + "\n");
  EXPECT_EQ(run.err, "");
}

// At a terminal (a pseudo-terminal on 0, 1 and 2, as in a login session) the client asks for the
// password with echo off, as passwd does: the prompt shows, the typed password does not, and the
// terminal's echo is back on once the client has ended.
TEST(ClientE2e, AtATerminalThePasswordIsAskedForWithEchoOff) {
  FixtureDir dir;
  Recorder recorder(dir.path(), "{\"success\":true,\"data\":null}\n");
  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  const std::string terminal = ptsname(master.get());
  const std::vector<std::string> args = {kClient,      "--socket", recorder.path,     "create_user",
                                         "--username", "dave",     "--password-stdin"};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    int tty = open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0 || dup2(tty, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }

  std::string shown;
  auto readShown = [&](milliseconds wait) {
    char buf[256];
    pollfd ready{master.get(), POLLIN, 0};
    while (poll(&ready, 1, static_cast<int>(wait.count())) == 1) {
      ssize_t n = read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
      wait = 100ms;
    }
  };
  const bool echoOff = waitUntil(
                           patience(5s),
                           [&] {
                             readShown(10ms);
                             termios now{};
                             return shown.find("Password: ") != std::string::npos &&
                                    tcgetattr(master.get(), &now) == 0 && (now.c_lflag & ECHO) == 0;
                           },
                           0ms)
                           .has_value();
  EXPECT_TRUE(echoOff) << "shown: " << shown;
  ASSERT_EQ(write(master.get(), "s3cr3t\n", 7), 7);
  int status = -1;
  // Bounded by time, not by turns: once the client has closed the terminal, the master polls as
  // hung up at once, so a turn can take no time at all while the exit is still on its way.
  waitUntil(
      patience(10s),
      [&] {
        if (waitpid(pid, &status, WNOHANG) != 0) return true;
        readShown(10ms);
        return false;
      },
      1ms);
  readShown(10ms);
  recorder.thread.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << shown;
  EXPECT_EQ(shown, "Password: \r\n");
  EXPECT_NE(recorder.request.find(R"("password":"s3cr3t")"), std::string::npos) << recorder.request;
  termios after{};
  ASSERT_EQ(tcgetattr(master.get(), &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo left off";
}

TEST(ClientE2e, HelpAndBadUsage) {
  ProgramRun help = runProgram({kClient, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: usermgmtctl ")) << help.out;
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const std::string hint = "Try 'usermgmtctl --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "usermgmtctl: no command given\n" + hint},
      {{"list_users"}, "usermgmtctl: unknown command 'list_users'\n" + hint},
      {{"create_user", "--username", "u", "--password", "pw"},
       "usermgmtctl: unknown option '--password'\n" + hint},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), kClient);
    ProgramRun run = runProgram(argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace e2e
