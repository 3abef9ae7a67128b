// Spawning the service in its own mount namespace, collecting its log, and reaping it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "base/sys_error.h"
#include "tests/harness.h"

namespace e2e {
namespace {

// Everything the child needs, prepared before fork: after fork only system calls are made.
struct ChildPlan {
  std::vector<std::string> argStrings;
  std::vector<char*> argv;
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  std::string binary;
  std::vector<RunEntry> runEntries;
  sockaddr_un stale{};
  const ServiceOptions* opts = nullptr;
  int namespaceFd = -1;
  int userNamespaceFd = -1;  // joined before namespaceFd when the tests are not root
  bool ownUserNamespace = false;
  std::string uidMap, gidMap;  // "0 <caller's id> 1": the caller is root inside, alone
  int stdinRead = -1;
  int devNull = -1;
  int stderrWrite = -1;
  int reportWrite = -1;
  int listener = -1;                // to become descriptor 3
  int stray = -1;                   // copied onto the numbers after the listener's place
  char* listenPidDigits = nullptr;  // room in envStrings for the child's pid
};

// Writes `value` in decimal at `out` with a terminating zero; no allocation, for after fork.
void writeDecimal(long value, char* out) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// Tells the parent which step failed (step number and errno) and ends the child.
[[noreturn]] void childFail(const ChildPlan& plan, int step) {
  int report[2] = {step, errno};
  ssize_t ignored = write(plan.reportWrite, report, sizeof report);
  (void)ignored;
  _exit(127);
}

// The kernel's struct sigaction; the handler alone matters for a reset to the default action.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

void resetSignal(int sig) {
  KernelSigaction act{};
  act.handler = SIG_DFL;
  syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask);
}

bool writeWhole(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

// Makes a user namespace in which the caller's own ids are root, as rootless containers do, so
// that the mount namespace made next is ours to mount in. System calls only: runs after fork.
bool enterOwnUserNamespace(const std::string& uidMap, const std::string& gidMap) {
  static const std::string deny = "deny";
  return unshare(CLONE_NEWUSER) == 0 && writeWhole("/proc/self/setgroups", deny) &&
         writeWhole("/proc/self/uid_map", uidMap) && writeWhole("/proc/self/gid_map", gidMap);
}

std::string callerMap(unsigned id) {
  return "0 " + std::to_string(id) + " 1\n";
}

void prepareRun(const ChildPlan& plan) {
  for (size_t i = 0; i < plan.runEntries.size(); ++i) {
    const RunEntry& entry = plan.runEntries[i];
    const char* path = entry.path.c_str();
    switch (entry.kind) {
      case RunEntry::Kind::directory:
        if (mkdir(path, 0755) != 0) childFail(plan, 20);
        break;
      case RunEntry::Kind::regularFile: {
        int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) childFail(plan, 21);
        close(fd);
        break;
      }
      case RunEntry::Kind::socketFile: {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (entry.path.size() >= sizeof addr.sun_path) childFail(plan, 22);
        memcpy(addr.sun_path, path, entry.path.size());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
          childFail(plan, 23);
        close(fd);  // a socket file nobody listens on, as a killed instance leaves it
        break;
      }
    }
  }
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  const ServiceOptions& opts = *plan.opts;
  if (!opts.cgroupProcs.empty()) {
    // "0" moves the writer itself, before a user namespace could hide the cgroup's owner.
    const int fd = open(opts.cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "0", 1) != 1) childFail(plan, 24);
    close(fd);
  }
  if (plan.namespaceFd >= 0) {
    // A sanitizer's runtime may start a thread in the forked child, sharing its file system
    // context, which setns into a mount namespace refuses.
    if (unshare(CLONE_FS) != 0) childFail(plan, 1);
    if (plan.userNamespaceFd >= 0 && setns(plan.userNamespaceFd, CLONE_NEWUSER) != 0)
      childFail(plan, 17);
    if (setns(plan.namespaceFd, CLONE_NEWNS) != 0) childFail(plan, 1);
  } else {
    if (plan.ownUserNamespace && !enterOwnUserNamespace(plan.uidMap, plan.gidMap))
      childFail(plan, 18);
    if (unshare(CLONE_NEWNS) != 0) childFail(plan, 2);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail(plan, 3);
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) childFail(plan, 4);
    prepareRun(plan);
    if (chmod("/run", opts.runMode) != 0) childFail(plan, 5);
  }
  if (chdir("/") != 0) childFail(plan, 6);

  if (dup2(plan.stdinRead, 0) < 0 || dup2(plan.devNull, 1) < 0 || dup2(plan.stderrWrite, 2) < 0)
    childFail(plan, 7);
  // Whatever the test runner left open without close-on-exec must not reach the service.
  if (syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFail(plan, 13);

  // The kernel's call, not glibc's: glibc refuses the two signals it keeps for itself (32 and
  // 33), which make and others leave ignored, and the service would inherit them.
  for (int sig = 1; sig < NSIG; ++sig) resetSignal(sig);
  struct sigaction act {};
  act.sa_handler = SIG_IGN;
  for (int sig : opts.ignoredSignals) sigaction(sig, &act, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (opts.fileLimit) {
    rlimit lim{opts.fileLimit->soft, opts.fileLimit->hard};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) childFail(plan, 8);
  }
  if (opts.uid) {
    // Raw system calls: they change this one (and only) thread without glibc's broadcast.
    if (syscall(SYS_setgroups, 0, nullptr) != 0) childFail(plan, 9);
    if (syscall(SYS_setresgid, *opts.uid, *opts.uid, *opts.uid) != 0) childFail(plan, 10);
    if (syscall(SYS_setresuid, *opts.uid, *opts.uid, *opts.uid) != 0) childFail(plan, 11);
  }
  if (plan.listener >= 0) {
    if (dup2(plan.listener, 3) < 0) childFail(plan, 14);
  }
  if (plan.listenPidDigits != nullptr) writeDecimal(getpid(), plan.listenPidDigits);
  for (int i = 0; i < opts.inheritedStrays; ++i) {
    if (dup2(plan.stray, 4 + i) < 0) childFail(plan, 15);
  }
  if (plan.listener < 0 && opts.inheritedStrays > 0 && dup2(plan.stray, 3) < 0) childFail(plan, 15);
  execve(plan.binary.c_str(), plan.argv.data(), plan.envp.data());
  childFail(plan, 12);
}

std::string describeChildStep(int step) {
  switch (step) {
    case 1:
      return "setns";
    case 2:
      return "unshare";
    case 3:
      return "make / private";
    case 4:
      return "mount tmpfs on /run";
    case 5:
      return "chmod /run";
    case 8:
      return "setrlimit";
    case 12:
      return "execve " + serviceBinary();
    case 14:
      return "dup2 the listener onto 3";
    case 15:
      return "dup2 a stray descriptor";
    case 17:
      return "setns into the user namespace";
    case 18:
      return "make a user namespace of our own";
    case 24:
      return "join the cgroup";
    default:
      return "child step " + std::to_string(step);
  }
}

// Why no private /run can be made here, tried once in a child: nullopt when one can.
std::optional<std::string> namespaceUnavailable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (!ownUserNamespace()) return std::nullopt;
    const std::string uidMap = callerMap(geteuid()), gidMap = callerMap(getegid());
    pid_t pid = fork();
    if (pid < 0) return "fork: " + describeErrno(errno);
    if (pid == 0) {
      if (!enterOwnUserNamespace(uidMap, gidMap)) _exit(1);
      if (unshare(CLONE_NEWNS) != 0 ||
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        _exit(2);
      _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return std::string(WIFEXITED(status) && WEXITSTATUS(status) == 2
                           ? "a user namespace of our own cannot mount a tmpfs on /run"
                           : "the host refuses user namespaces to this user");
  }();
  return why;
}

// Every test here starts the service in a private mount namespace: without root and without a
// user namespace of our own there is none to be had, and each test skips with the reason. (A
// skip in the global set-up would run no test and report every one as passed.)
class SkipWithoutNamespaces : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    if (std::optional<std::string> why = namespaceUnavailable())
      GTEST_SKIP() << "not root, and " << *why << ": no private /run for the service";
  }
};
[[maybe_unused]] const bool kSkipsWithoutNamespaces = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipWithoutNamespaces);
  return true;
}();

}  // namespace

bool ownUserNamespace() {
  return geteuid() != 0;
}

std::vector<std::string> enterNamespaceOf(pid_t pid) {
  std::vector<std::string> argv = {"/usr/bin/nsenter", "-t", std::to_string(pid), "-m"};
  // Its setgroups is denied there: keep our ids, which are root inside.
  if (ownUserNamespace()) argv.insert(argv.end(), {"-U", "--preserve-credentials"});
  return argv;
}

std::unique_ptr<Service> Service::spawn(const ServiceOptions& opts) {
  std::unique_ptr<Service> svc(new Service());
  ChildPlan plan;
  plan.opts = &opts;
  plan.binary = serviceBinary();
  if (opts.uid && ownUserNamespace()) {
    ADD_FAILURE() << "starting the service as user " << *opts.uid
                  << " needs root (E2E_SKIP_UNLESS_ROOT)";
    return nullptr;
  }
  if (opts.uid) {
    // The build folder may be closed to that user (a package build's is): run a copy instead.
    svc->binaryCopy_ = std::make_unique<FixtureDir>();
    plan.binary = svc->binaryCopy_->path() + "/usermgmtd";
    std::error_code copyError;
    std::filesystem::copy_file(serviceBinary(), plan.binary, copyError);
    if (copyError) {
      ADD_FAILURE() << "copy " << serviceBinary() << ": " << copyError.message();
      return nullptr;
    }
  }
  plan.runEntries = opts.runEntries;
  plan.argStrings = {"usermgmtd"};
  plan.argStrings.insert(plan.argStrings.end(), opts.args.begin(), opts.args.end());
  for (std::string& arg : plan.argStrings) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  plan.envStrings = opts.env;
  // Kept above 3, so that moving the listener onto 3 overwrites nothing the child still needs.
  Fd listenerCopy;
  if (opts.inheritedListener >= 0) {
    listenerCopy = Fd(fcntl(opts.inheritedListener, F_DUPFD_CLOEXEC, 10));
    plan.listener = listenerCopy.get();
  }
  const bool listenVariables = opts.inheritedListener >= 0 || opts.listenVariablesAlone;
  if (listenVariables) {
    // Unless a test gives its own count: an environment of one entry per name reads the same to
    // every reader.
    const bool counted = std::any_of(opts.env.begin(), opts.env.end(), [](const std::string& e) {
      return e.starts_with("LISTEN_FDS=");
    });
    if (!counted) plan.envStrings.push_back("LISTEN_FDS=1");
    plan.envStrings.push_back("LISTEN_PID=" + std::string(24, ' '));
  }
  for (std::string& entry : plan.envStrings) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  if (listenVariables) {
    plan.listenPidDigits = plan.envStrings.back().data() + std::string_view("LISTEN_PID=").size();
  }

  plan.ownUserNamespace = ownUserNamespace();
  plan.uidMap = callerMap(geteuid());
  plan.gidMap = callerMap(getegid());
  Fd nsFd, userNsFd;
  if (opts.shareNamespaceOf) {
    const std::string proc = "/proc/" + std::to_string(*opts.shareNamespaceOf);
    nsFd = Fd(open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    if (plan.ownUserNamespace)
      userNsFd = Fd(open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsFd.valid() || (plan.ownUserNamespace && !userNsFd.valid())) {
      ADD_FAILURE() << "open the namespaces of " << *opts.shareNamespaceOf << ": "
                    << describeErrno(errno);
      return nullptr;
    }
    plan.namespaceFd = nsFd.get();
    plan.userNamespaceFd = userNsFd.get();
  }
  int in[2], err[2], report[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << describeErrno(errno);
    return nullptr;
  }
  Fd inRead(in[0]), errWrite(err[1]), reportRead(report[0]),
      reportWrite(fcntl(report[1], F_DUPFD_CLOEXEC, 10));
  close(report[1]);
  svc->stdinWrite_ = Fd(in[1]);
  svc->stderrRead_ = Fd(err[0]);
  if (opts.stderrMode == StderrMode::readerGone) svc->stderrRead_.reset();
  if (opts.stderrMode == StderrMode::full) {
    // Filled before the service holds it: the flag would otherwise be the service's too.
    fcntl(errWrite.get(), F_SETFL, O_NONBLOCK);
    const std::string junk(4096, 'j');
    while (write(errWrite.get(), junk.data(), junk.size()) > 0) {
    }
    fcntl(errWrite.get(), F_SETFL, 0);
  }
  Fd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  Fd stray;
  if (opts.inheritedStrays > 0) {
    // Above the numbers it is copied onto.
    Fd made(memfd_create(std::string(kInheritedMarker).c_str(), MFD_CLOEXEC));
    stray = Fd(fcntl(made.get(), F_DUPFD_CLOEXEC, 4 + opts.inheritedStrays));
    plan.stray = stray.get();
  }
  plan.stdinRead = inRead.get();
  plan.stderrWrite = errWrite.get();
  plan.reportWrite = reportWrite.get();
  plan.devNull = devNull.get();

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << describeErrno(errno);
    return nullptr;
  }
  if (pid == 0) runChild(plan);
  svc->pid_ = pid;
  reportWrite.reset();
  errWrite.reset();

  int failure[2];
  ssize_t got = read(reportRead.get(), failure, sizeof failure);  // ends at exec (close-on-exec)
  if (got == static_cast<ssize_t>(sizeof failure)) {
    ADD_FAILURE() << "starting the service: " << describeChildStep(failure[0]) << ": "
                  << describeErrno(failure[1]);
    return nullptr;  // the destructor reaps the child
  }
  if (opts.stderrMode == StderrMode::captured) {
    svc->reader_ = std::thread([s = svc.get()] { s->readLog(); });
  } else {
    svc->logEnded_ = true;  // nothing will be read
  }
  return svc;
}

Service::~Service() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

std::string Service::socketPath() const {
  return "/proc/" + std::to_string(pid_) + "/root" + std::string(kSocketInside);
}

void Service::readLog() {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd pfd{stderrRead_.get(), POLLIN, 0};
    int ready = poll(&pfd, 1, 50);
    if (ready <= 0) continue;
    ssize_t n = read(stderrRead_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      logEnded_ = true;
      changed_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
      lines_.push_back(partial_.substr(start, nl + 1 - start));
    partial_.erase(0, start);
    changed_.notify_all();
  }
}

std::vector<std::string> Service::logLines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all = lines_;
  if (!partial_.empty()) all.push_back(partial_);
  return all;
}

std::string Service::logText() const {
  std::string text;
  for (const std::string& line : logLines()) text += line;
  return text;
}

bool Service::waitForLog(const std::function<bool(const std::vector<std::string>&)>& pred,
                         milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pred(lines_)) return true;
    if (logEnded_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return pred(lines_);
  }
}

bool Service::waitListening(milliseconds timeout) {
  return waitForLog(
      [](const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
          if (line.find("Listening on ") != std::string::npos) return true;
        return false;
      },
      timeout);
}

std::optional<int> Service::waitExit(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  while (!status_) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // Let the reader collect what the service wrote before it ended.
  waitForLog([](const std::vector<std::string>&) { return false; }, 2s);
  return status_;
}

bool Service::running() {
  return !waitExit(0ms).has_value();
}

std::unique_ptr<NamespaceHolder> NamespaceHolder::create() {
  std::unique_ptr<NamespaceHolder> holder(new NamespaceHolder());
  const bool ownUser = ownUserNamespace();
  const std::string uidMap = callerMap(geteuid()), gidMap = callerMap(getegid());
  int ready[2], alive[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(alive, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << describeErrno(errno);
    return nullptr;
  }
  Fd readyRead(ready[0]), readyWrite(ready[1]), aliveRead(alive[0]);
  holder->keepAlive_ = Fd(alive[1]);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << describeErrno(errno);
    return nullptr;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char step = 0;
    if ((!ownUser || enterOwnUserNamespace(uidMap, gidMap)) && unshare(CLONE_NEWNS) == 0 &&
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
      step = 1;
    }
    if (write(readyWrite.get(), &step, 1) != 1 || step == 0) _exit(1);
    holder->keepAlive_.reset();
    char byte;
    while (read(aliveRead.get(), &byte, 1) != 0 && errno == EINTR) {
    }
    _exit(0);
  }
  holder->pid_ = pid;
  readyWrite.reset();
  pollfd pfd{readyRead.get(), POLLIN, 0};
  char step = 0;
  if (poll(&pfd, 1, 10000) != 1 || read(readyRead.get(), &step, 1) != 1 || step != 1) {
    ADD_FAILURE() << "the namespace holder did not set up its namespace";
    return nullptr;
  }
  return holder;
}

NamespaceHolder::~NamespaceHolder() {
  keepAlive_.reset();
  if (pid_ <= 0) return;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string NamespaceHolder::socketPath() const {
  return "/proc/" + std::to_string(pid_) + "/root" + std::string(kSocketInside);
}

Fd NamespaceHolder::listen(int backlog) const {
  const std::string path = socketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0777) != 0 || ::listen(fd.get(), backlog) != 0) {
    ADD_FAILURE() << "listen on " << path << ": " << describeErrno(errno);
    return Fd();
  }
  return fd;
}

std::optional<std::string> logMessage(std::string_view line) {
  static const std::regex header(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  constexpr size_t headerSize = 20;
  if (line.size() <= headerSize || line.back() != '\n') return std::nullopt;
  if (!std::regex_match(std::string(line.substr(0, headerSize)), header)) return std::nullopt;
  std::string_view message = line.substr(headerSize, line.size() - headerSize - 1);
  if (message.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(message);
}

std::unique_ptr<Service> startServing(const ServiceOptions& opts) {
  std::unique_ptr<Service> svc = Service::spawn(opts);
  if (!svc) return nullptr;
  if (!svc->waitListening()) {
    std::optional<int> code = svc->waitExit(1s);
    ADD_FAILURE() << "the service did not start listening"
                  << (code ? " (exit " + std::to_string(*code) + ")" : std::string(" (running)"))
                  << "; log:\n"
                  << svc->logText();
    return nullptr;
  }
  return svc;
}

std::unique_ptr<Service> startWithFixtures(FixtureDir& dir, std::string_view smbstatus,
                                           std::string_view getent) {
  dir.linkHost({"rm", "chmod", "bash", "awk", "sleep", "yes", "head"});
  dir.script("smbstatus", smbstatus);
  dir.script("getent", getent);
  ServiceOptions opts;
  opts.env = {"PATH=" + dir.path()};
  return startServing(opts);
}

}  // namespace e2e
