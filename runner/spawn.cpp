/*
 * Starts one child and keeps track of how its exec went. start() tries our own clone first and
 * falls back to the C library, and both ways leave a pid to be reaped. After our own clone the
 * child runs on a stack held here, so the outcome is open until settleIfReported() sees the
 * child's report or execError() is called after the reaping. Children with a runner are also
 * counted, per loop and process-wide, until the Spawn goes.
 */
#include "runner/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/sys_error.h"
#include "runner/own_clone/own_clone.h"

Spawn::Spawn(ChildRunner& runner, const std::string& path, const HostCommand& cmd, int input,
             int output)
    : Spawn(runner.shared, &runner, path, cmd, input, output) {}

Spawn::Spawn(RunnerShared& shared, const std::string& path, const HostCommand& cmd, int input,
             int output)
    : Spawn(shared, nullptr, path, cmd, input, output) {}

Spawn::Spawn(RunnerShared& shared, ChildRunner* runner, const std::string& path,
             const HostCommand& cmd, int input, int output)
    : shared_(shared), runner_(runner), path_(path) {
  // Two more than the arguments, for the name in front and the null pointer at the end: `sh -c x`
  // takes four entries. They point into `cmd`'s strings.
  argv_.reserve(cmd.args.size() + 2);
  argv_.push_back(const_cast<char*>(cmd.name.c_str()));
  for (const std::string& arg : cmd.args) argv_.push_back(const_cast<char*>(arg.c_str()));
  argv_.push_back(nullptr);
  const rlimit* fileLimit = shared.childDescriptorLimit ? &*shared.childDescriptorLimit : nullptr;
  child_ = ChildSpec{path.c_str(), argv_.data(), shared.childEnvironment.envp(),
                     input,        output,       fileLimit};
}

Spawn::~Spawn() {
  if (runner_ != nullptr && pid_ > 0) {  // counted by start()
    --runner_->childrenUnderWay;
    shared_.childrenUnderWay.fetch_sub(1, std::memory_order_relaxed);
  }
  // Unsettled only after our own clone, whose child may still be running on the stack.
  if (settled_) return;
  if (runner_ != nullptr) {
    runner_->leftovers.leaveStack(std::move(ownChild_.stack));
  } else {
    ownChild_.stack.keepMapped();
  }
}

Error Spawn::start() {
  if (runner_ != nullptr) runner_->leftovers.sweep();
  // Held until start() returns, so it also covers the library child's entry into the groups.
  const LiveGroups::Starting starting(shared_.groups);
  if (!shared_.ownClone.refused.load(std::memory_order_relaxed)) {
    StackSpares* spares = runner_ != nullptr ? &runner_->spares : nullptr;
    // A pid or an error ends the start here; no result at all turns this and all later spawns to
    // the C library.
    if (std::optional<Result<pid_t>> cloned = cloneOwnChild(shared_, spares, child_, ownChild_)) {
      if (!cloned->ok()) return Error::wrap("fork/exec " + path_, cloned->err);
      pid_ = cloned->value;
      settled_ = false;
      countUnderWay();
      return {};
    }
    shared_.ownClone.refused.store(true, std::memory_order_relaxed);
  }
  const LibrarySpawned child = spawnThroughLibrary(child_);
  if (child.pid < 0) return sysError("fork/exec " + path_, child.err);
  // The child makes its group itself; made from both sides, as shells do, the
  // group exists once we return even where an emulator makes vfork a fork.
  setpgid(child.pid, child.pid);
  shared_.groups.add(child.pid);
  pid_ = child.pid;
  // A failed exec still counts as started, since the pid has to be reaped; execError() tells the
  // reason.
  startErr_ = child.err;
  countUnderWay();
  return {};
}

bool Spawn::settleIfReported() {
  if (settled_) return true;
  // Acquire, so that settleNow() can then read the errno relaxed.
  if (__atomic_load_n(&ownChild_.stack.report().running, __ATOMIC_ACQUIRE) != 0) return false;
  settleNow();
  return true;
}

Error Spawn::execError() {
  // Gone for certain now, even in the one case where the kernel leaves
  // `running` set: an exit that dumps core.
  if (!settled_) settleNow();
  return startError();
}

void Spawn::countUnderWay() {
  if (runner_ == nullptr) return;
  ++runner_->childrenUnderWay;
  shared_.childrenUnderWay.fetch_add(1, std::memory_order_relaxed);
}

void Spawn::killGroup() const {
  // With pid_ at -1 the second kill would signal every process we may signal.
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
}

Error Spawn::startError() const {
  if (startErr_ != 0) return sysError("fork/exec " + path_, startErr_);
  return {};
}

void Spawn::settleNow() {
  settled_ = true;
  // Read before the stack goes, since the report lies in it.
  startErr_ = __atomic_load_n(&ownChild_.stack.report().execErrno, __ATOMIC_RELAXED);
  ownChild_.stack = ChildStack();
}

Result<UniqueFd> openNullDevice() {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return failure<UniqueFd>(sysError("open /dev/null", errno));
  return success(UniqueFd(fd));
}

Result<int> nullDeviceFor(const RunnerShared& shared, UniqueFd& own) {
  if (const int kept = shared.nullDevice.get(); kept >= 0) return success(kept);
  Result<UniqueFd> opened = openNullDevice();
  if (!opened.ok()) return failure<int>(std::move(opened.err));
  own = std::move(opened.value);
  return success(own.get());
}
