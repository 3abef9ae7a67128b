// A fixture host program that reports how it was started: its arguments (argument 0 included,
// which a script cannot see), what its standard input is, whether stdout and stderr are one pipe,
// the descriptors it holds, its ignored and blocked signals, and its environment. One
// "key=value" line each; installed under the name of the program it stands in for.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// A signal set as /proc shows one: bit N-1 for signal N, in hex. Asked of the C library rather
// than read from /proc, so that an emulator's own handling of signals does not show.
std::string maskText(bool (*has)(int)) {
  unsigned long long mask = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    if (has(sig)) mask |= 1ull << (sig - 1);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", mask);
  return text;
}

bool ignored(int sig) {
  struct sigaction action {};
  return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

bool blocked(int sig) {
  sigset_t mask;
  return sigprocmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, sig) == 1;
}

// Lists the open descriptors, leaving out the one that the listing itself holds.
std::string openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  std::string list;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    if (!list.empty()) list += ' ';
    list += entry->d_name;
  }
  closedir(dir);
  return list;
}

bool isNullDevice(int fd) {
  struct stat got {
  }, null{};
  return fstat(fd, &got) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
         got.st_rdev == null.st_rdev;
}

bool sameOpenPipe(int a, int b) {
  struct stat sa {
  }, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISFIFO(sa.st_mode) &&
         sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  for (int i = 0; i < argc; ++i) report += "arg=" + std::string(argv[i]) + "\n";
  report += std::string("stdin-null=") + (isNullDevice(0) ? "yes" : "no") + "\n";
  report += std::string("stdout-stderr-one-pipe=") + (sameOpenPipe(1, 2) ? "yes" : "no") + "\n";
  report += "fds=" + openDescriptors() + "\n";
  report += "sigign=" + maskText(ignored) + "\n";
  report += "sigblk=" + maskText(blocked) + "\n";
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  report +=
      "nofile=" + std::to_string(files.rlim_cur) + " " + std::to_string(files.rlim_max) + "\n";
  for (char** env = environ; *env != nullptr; ++env) report += "env=" + std::string(*env) + "\n";
  fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
