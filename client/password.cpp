/*
 * Reads a password as one line from a descriptor, asking for it without echo when that descriptor
 * is a terminal. EchoOff switches echo off around the read, and its destructor or the signal
 * handler puts the settings back. The two share the saved settings through file-level variables,
 * so only one EchoOff may be active at a time.
 */
#include "client/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string_view>

#include "base/sys_error.h"

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
int echoFd = -1;
termios echoSaved{};

// previous_ keeps the old handlers in this same order.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Raising the signal again under its default action ends the program by that signal, so the parent
// sees the true cause.
void restoreAndEnd(int sig) {
  tcsetattr(echoFd, TCSANOW, &echoSaved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off for its lifetime, and back on at its end or at a signal that ends the program.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    termios settings{};
    // Not a terminal: echoFd stays -1 and the destructor does nothing.
    if (tcgetattr(fd, &settings) != 0) return;
    echoSaved = settings;
    echoFd = fd;
    struct sigaction restore {};
    restore.sa_handler = restoreAndEnd;
    // The handlers go in after the settings are saved and before echo goes off, so a signal in
    // between finds valid settings to restore.
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      sigaction(kEndingSignals[i], &restore, &previous_[i]);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before the prompt.
    active_ = tcsetattr(fd, TCSAFLUSH, &settings) == 0;
  }
  ~EchoOff() {
    if (echoFd < 0) return;
    if (active_) tcsetattr(echoFd, TCSAFLUSH, &echoSaved);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      sigaction(kEndingSignals[i], &previous_[i], nullptr);
    echoFd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)]{};
};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown does not stop the reading
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// End of input closes the line too, so a last line without a line feed counts. Bytes read after
// the line feed are dropped.
Result<std::string> readPasswordLine(int fd) {
  std::string line;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure<std::string>(sysError("read standard input", errno));
    if (n == 0) return success(std::move(line));
    std::string_view got(chunk, static_cast<size_t>(n));
    size_t end = got.find('\n');
    // Without a line feed, end is npos and substr takes the whole chunk.
    line.append(got.substr(0, end));
    if (end != std::string_view::npos) return success(std::move(line));
  }
}

Result<std::string> readPassword(int in, int prompt) {
  Result<std::string> line;
  if (!isatty(in)) {
    line = readPasswordLine(in);
  } else {
    writeAll(prompt, "Password: ");
    {
      EchoOff quiet(in);
      line = readPasswordLine(in);
    }
    // The user's Enter was not echoed, so the cursor is still on the prompt's line.
    writeAll(prompt, "\n");
  }
  if (line.ok() && line.value.empty()) {
    return failure<std::string>(Error{"no password on standard input"});
  }
  return line;
}
