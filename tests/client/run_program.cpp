/*
 * Spawns a child with its three standard streams on pipes, feeds and reads them from a single
 * thread, then reaps it. runProgram sets up the pipes and closes the child's ends on its own side
 * before pump runs one poll loop over the rest. A descriptor of -1 marks a finished stream
 * throughout: closing sets it, poll skips it, and the loop's condition tests it.
 */
#include "tests/client/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// Hangup without POLLIN also counts as ready: read then returns 0, and closing the end is what
// lets pump's loop finish.
void drain(const pollfd& ready, Pipe& pipe, std::string& text) {
  if (ready.revents == 0) return;
  char chunk[65536];
  ssize_t n = read(pipe.read, chunk, sizeof chunk);
  if (n > 0) {
    text.append(chunk, static_cast<size_t>(n));
  } else {
    pipe.closeRead();
  }
}

// Moves bytes between the three pipes until both outputs end or the deadline passes.
bool pump(Pipe& in, Pipe& out, Pipe& err, std::string_view input, ProgramRun& run,
          Clock::time_point deadline) {
  // A blocking write of large input could deadlock with a child that is itself blocked on a full
  // output pipe.
  fcntl(in.write, F_SETFL, O_NONBLOCK);
  if (input.empty()) in.closeWrite();
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[3] = {{in.write, POLLOUT, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates, so a remainder of 0.9 ms becomes 0 and counts as expired.
    if (left.count() <= 0) return false;
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) {
      ssize_t n = write(in.write, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if (n < 0 || input.empty()) in.closeWrite();  // EPIPE: it stopped reading
    }
    drain(fds[1], out, run.out);
    drain(fds[2], err, run.err);
  }
  return true;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, std::string_view input,
                      std::chrono::milliseconds timeout) {
  ProgramRun run;
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so just 0, 1 and 2 of these pipes survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  in.closeRead();
  // While this process held a write end, the outputs would never reach end of file.
  out.closeWrite();
  err.closeWrite();
  // A write to a program that has exited must not end the test with SIGPIPE.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  run.timedOut = !pump(in, out, err, input, run, Clock::now() + timeout);
  sigaction(SIGPIPE, &previous, nullptr);
  // Must precede waitpid, which would otherwise wait for the child to finish by itself.
  if (run.timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace e2e
