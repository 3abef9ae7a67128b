#include "service/process_setup.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/sys_error.h"

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Every other signal whose default would end the service: a log-rotation
// script's SIGUSR1, a timer's, a fault sent from outside (a real fault is
// forced through by the kernel all the same). Blocked, so that they stay at
// their default for the programs the service starts, which get no signal
// blocked; read and dropped with the stop signals, so that none stays queued.
constexpr int kIgnoredSignals[] = {SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                                   SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ,   SIGILL,  SIGTRAP,
                                   SIGABRT, SIGBUS,    SIGFPE,  SIGSEGV,   SIGSYS};

sigset_t handledSignals() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : kStopSignals) sigaddset(&handled, sig);
  for (int sig : kIgnoredSignals) sigaddset(&handled, sig);
  // The C library keeps the first few real-time signals for itself.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&handled, sig);
  return handled;
}

}  // namespace

bool isStopSignal(int sig) {
  for (int stop : kStopSignals)
    if (sig == stop) return true;
  return false;
}

Error blockStopSignals() {
  const sigset_t stops = handledSignals();
  if (int number = pthread_sigmask(SIG_BLOCK, &stops, nullptr); number != 0) {
    return sysError("pthread_sigmask", number);
  }
  return {};
}

void setOwnSignalDispositions() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
}

Result<int> stopSignalFd() {
  const sigset_t stops = handledSignals();
  int fd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (fd < 0) return failure<int>(sysError("signalfd", errno));
  return success(fd);
}

void ensureStandardDescriptors() {
  // Must go upwards: with 1 and 2 both closed, the first open() lands on 1 and the next on 2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, since those below it are open.
    if (open("/dev/null", O_RDWR) < 0) return;
  }
}

void closeInheritedDescriptors(int first) {
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  // Before Linux 5.9: one by one, up to the limit.
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < limit; ++fd) close(static_cast<int>(fd));
}

std::optional<rlimit> raiseDescriptorLimit() {
  rlimit inherited{};
  // With a soft limit of 1024 and a hard one of 4096, the soft limit becomes 4096 and the caller
  // gets the old pair back. When the two are already equal there is nothing to raise, and the
  // result is empty.
  if (getrlimit(RLIMIT_NOFILE, &inherited) != 0 || inherited.rlim_cur >= inherited.rlim_max) {
    return std::nullopt;
  }
  rlimit raised = inherited;
  raised.rlim_cur = raised.rlim_max;
  // A refusal leaves the inherited limit: fewer connections fit, nothing else changes.
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::nullopt;
  return inherited;
}

bool becomeSubreaper() {
  return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

size_t openDescriptorLimit() {
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
  return static_cast<size_t>(now.rlim_cur);
}

unsigned usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0
             ? static_cast<unsigned>(CPU_COUNT(&allowed))
             : std::thread::hardware_concurrency();
}

unsigned loopThreadCount(unsigned most) {
  return std::clamp(usableCores(), 1u, most);
}

// Tries the v1 file first when a line names the memory controller, and v2's when there is no such
// line or its file gives no text. For "0::/a.slice" alone it reads
// /sys/fs/cgroup/a.slice/memory.max. Taking `read` as a parameter lets it run on made-up texts.
std::optional<size_t> cgroupMemoryLimitFrom(
    const std::string& ownCgroups, const std::function<std::string(const std::string&)>& read) {
  std::istringstream lines(ownCgroups);
  std::string v2Path, v1Path;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) v2Path = line.substr(3);
    const size_t memory = line.find(":memory:");
    // Skips the 8 characters of ":memory:", so "4:memory:/app" gives "/app".
    if (memory != std::string::npos) v1Path = line.substr(memory + 8);
  }
  std::string text;
  if (!v1Path.empty()) text = read("/sys/fs/cgroup/memory" + v1Path + "/memory.limit_in_bytes");
  if (text.empty() && !v2Path.empty()) text = read("/sys/fs/cgroup" + v2Path + "/memory.max");
  // Parsed in 64 bits whatever size_t is: a 32-bit process may sit in a
  // cgroup allowed more than it can address.
  uint64_t limit = 0;
  const char* end = text.data() + text.size();
  // "max" (v2), or v1's page-rounded largest number, means no limit.
  if (std::from_chars(text.data(), end, limit).ec != std::errc{} || limit == 0 ||
      limit >= (uint64_t{1} << 62)) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX));
}

std::optional<size_t> cgroupMemoryLimit() {
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives an empty string, which cgroupMemoryLimitFrom() takes as
    // no value.
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return cgroupMemoryLimitFrom(read("/proc/self/cgroup"), read);
}
