#include "runner/portable_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// Until its exec the child runs in our memory, on the stack below the frame
// of the thread that called vfork, which waits meanwhile: it makes only calls
// that are safe in a signal handler, and changes nothing of ours but that
// thread's errno.

// A handler of the service's must never run here, in its memory; exec would
// reset handled signals anyway. Broken pipe goes to its default even when
// ignored, so that a pipeline in the child ends when its reader goes; other
// ignored signals stay ignored, as exec leaves them. 0, or an errno.
int resetSignals() {
  struct sigaction toDefault {};
  toDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < _NSIG; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) {
      // The C library keeps a few signals for itself and answers for none of
      // them; it never gives them a handler of ours.
      if (errno == EINVAL) continue;
      return errno;
    }
    if (current.sa_handler == SIG_DFL || (current.sa_handler == SIG_IGN && sig != SIGPIPE)) {
      continue;
    }
    if (sigaction(sig, &toDefault, nullptr) != 0) return errno;
  }
  return 0;
}

// A descriptor already in place keeps its close-on-exec flag through dup2;
// clear it instead.
int placeAt(int fd, int target) {
  const int rc = fd == target ? fcntl(fd, F_SETFD, 0) : dup2(fd, target);
  return rc < 0 ? errno : 0;
}

int setUp(const ChildSpec& child) {
  // A group of its own, so that one kill of the group reaches bash and every
  // program of its pipeline, not only the process we started.
  if (setpgid(0, 0) != 0) return errno;
  if (const int err = resetSignals(); err != 0) return err;
  for (const auto& [fd, target] : {std::pair{child.input, STDIN_FILENO},
                                   {child.output, STDOUT_FILENO},
                                   {child.output, STDERR_FILENO}}) {
    if (const int err = placeAt(fd, target); err != 0) return err;
  }
  // Programs expect a blocking output; the runner's pipe is made non-blocking
  // for its reading end. Both standard descriptors share this one.
  if (fcntl(STDOUT_FILENO, F_SETFL, 0) != 0) return errno;
  // Everything is close-on-exec already; this guards against a descriptor
  // that some library opened without it, where the kernel can (Linux 5.11).
  if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0 && errno != ENOSYS &&
      errno != EINVAL) {
    return errno;
  }
  if (child.fileLimit != nullptr && setrlimit(RLIMIT_NOFILE, child.fileLimit) != 0) return errno;
  sigset_t none;
  sigemptyset(&none);
  return pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// The errno of a failed exec goes back through `report`, whose writing end
// the exec closes: an emulator, or a sanitizer, may make vfork a fork, and
// then the child's memory is its own.
[[noreturn]] void becomeChild(const ChildSpec& child, int report) {
  int err = setUp(child);
  if (err == 0) {
    execve(child.path, child.argv, child.envp);
    err = errno;
  }
  // Should this fail, the exit status still tells that the child did not run.
  [[maybe_unused]] const ssize_t sent = write(report, &err, sizeof err);
  _exit(127);
}

// The errno the child sent, or 0 once it has exec'd.
int readReport(int report) {
  int err = 0;
  ssize_t n = 0;
  do {
    n = read(report, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == sizeof err ? err : 0;
}

}  // namespace

LibrarySpawned spawnThroughLibrary(const ChildSpec& child) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  // Every signal the C library lets us block, so that no handler of ours runs
  // in the child before it has reset them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  if (const int err = pthread_sigmask(SIG_SETMASK, &all, &old); err != 0) {
    close(report[0]);
    close(report[1]);
    return {-1, err};
  }
  // vfork, not fork: the child borrows our memory until its exec, instead of
  // a copy of the service's page tables.
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork): the child only sets up and execs
  const pid_t pid = vfork();
  // The child calls only what is safe there, then execs or exits.
  if (pid == 0) becomeChild(child, report[1]);  // NOLINT(clang-analyzer-unix.Vfork)
  const int forkErr = errno;
  // Cannot fail where the block succeeded: the set it read.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  const int execErr = pid < 0 ? 0 : readReport(report[0]);
  close(report[0]);
  if (pid < 0) return {-1, forkErr};
  return {pid, execErr};
}
