#include "runner/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/sys_error.h"
#include "runner/environment.h"

namespace {

// Each step runs only while every earlier one succeeded, so the first failure
// is the one reported.
class FileActions {
 public:
  FileActions() : err_(posix_spawn_file_actions_init(&raw_)), live_(err_ == 0) {}
  ~FileActions() {
    if (live_) posix_spawn_file_actions_destroy(&raw_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup(int fd, int target) {
    if (err_ == 0) err_ = posix_spawn_file_actions_adddup2(&raw_, fd, target);
  }
  // Everything is close-on-exec already; this guards against a descriptor
  // that some library opened without it.
  void closeFrom(int lowest) {
    if (err_ == 0) err_ = posix_spawn_file_actions_addclosefrom_np(&raw_, lowest);
  }
  int error() const { return err_; }
  const posix_spawn_file_actions_t* get() const { return &raw_; }

 private:
  posix_spawn_file_actions_t raw_{};
  int err_;
  bool live_;
};

class Attributes {
 public:
  Attributes() : err_(posix_spawnattr_init(&raw_)), live_(err_ == 0) {}
  ~Attributes() {
    if (live_) posix_spawnattr_destroy(&raw_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  void setSignals() {
    sigset_t defaults;
    sigset_t mask;
    sigemptyset(&defaults);
    sigemptyset(&mask);
    // The service catches no signal of its own. Broken pipe it must not pass
    // on ignored even when whoever started the service ignored it; other
    // signals ignored from outside stay as exec leaves them.
    sigaddset(&defaults, SIGPIPE);
    if (err_ == 0) err_ = posix_spawnattr_setsigdefault(&raw_, &defaults);
    if (err_ == 0) err_ = posix_spawnattr_setsigmask(&raw_, &mask);
    if (err_ == 0)
      err_ = posix_spawnattr_setflags(&raw_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  int error() const { return err_; }
  const posix_spawnattr_t* get() const { return &raw_; }

 private:
  posix_spawnattr_t raw_{};
  int err_;
  bool live_;
};

}  // namespace

Result<pid_t> spawnChild(const std::string& path, const HostCommand& cmd, int input, int output) {
  FileActions actions;
  actions.dup(input, STDIN_FILENO);
  actions.dup(output, STDOUT_FILENO);
  actions.dup(output, STDERR_FILENO);
  actions.closeFrom(STDERR_FILENO + 1);
  Attributes attributes;
  attributes.setSignals();

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = childEnvironment(environ);

  int rc = actions.error() != 0 ? actions.error() : attributes.error();
  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), env.data());
  if (rc != 0) return failure<pid_t>(sysError("fork/exec " + path, rc));
  return success(pid);
}

Result<UniqueFd> openNullDevice() {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return failure<UniqueFd>(sysError("open /dev/null", errno));
  return success(UniqueFd(fd));
}
