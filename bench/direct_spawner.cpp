// The query floor: runs the "get_users" command line the way the service does
// (posix_spawn of bash found on PATH, stdin from /dev/null, one pipe as stdout
// and stderr, read to end of file, reap), W workers in parallel, for a bounded
// time or number of runs. Prints runs per second ("rps") and the p50/p99 latency of a
// run (pipe to reap), in µs. A run that does not exit with status 0 is a failure.
//
// direct_spawner [--workers W] [--duration S] [--count N] [--command LINE]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"

namespace {

constexpr const char* kGetUsers =
    "getent passwd | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}'";

std::string findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  die("bash not found on PATH");
}

struct Plan {
  std::string bash;
  std::string commandLine;
  uint64_t stopNs = 0;
  long maxRuns = 0;  // 0: no bound but time
  std::atomic<long> started{0};
};

struct Tally {
  std::vector<uint64_t> latenciesNs;
  long failures = 0;
  uint64_t outputBytes = 0;
};

// One run, as the service's runner does it; returns false on a failed run.
bool runOnce(const Plan& plan, uint64_t& outputBytes) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) dieWithErrno("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"),
                  const_cast<char*>(plan.commandLine.c_str()), nullptr};
  pid_t pid = -1;
  int spawnErr = posix_spawn(&pid, plan.bash.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  if (spawnErr != 0) {
    close(pipeFds[0]);
    errno = spawnErr;
    dieWithErrno("posix_spawn " + plan.bash);
  }
  char buf[16384];
  for (;;) {
    ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      outputBytes += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) dieWithErrno("waitpid");
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void runWorker(Plan& plan, Tally& tally) {
  for (;;) {
    uint64_t start = nowNs();
    if (start >= plan.stopNs) break;
    if (plan.maxRuns > 0 && plan.started.fetch_add(1) >= plan.maxRuns) break;
    bool ok = runOnce(plan, tally.outputBytes);
    tally.latenciesNs.push_back(nowNs() - start);
    tally.failures += !ok;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags =
      parseFlags(argc, argv, {"workers", "duration", "count", "command"},
                 "direct_spawner [--workers W] [--duration S] [--count N] [--command LINE]");
  long workers = flags.integer("workers", 1);
  double duration = flags.real("duration", 1.0);
  if (workers < 1 || duration <= 0) die("bad --workers or --duration");

  Plan plan;
  plan.bash = findOnPath("bash");
  plan.commandLine = flags.text("command", kGetUsers);
  plan.maxRuns = flags.integer("count", 0);
  uint64_t start = nowNs();
  plan.stopNs = start + static_cast<uint64_t>(duration * 1e9);

  std::vector<Tally> tallies(static_cast<size_t>(workers));
  std::vector<std::thread> threads;
  for (auto& tally : tallies) threads.emplace_back(runWorker, std::ref(plan), std::ref(tally));
  for (auto& t : threads) t.join();
  double seconds = static_cast<double>(nowNs() - start) / 1e9;

  std::vector<uint64_t> all;
  long failures = 0;
  uint64_t bytes = 0;
  for (auto& tally : tallies) {
    all.insert(all.end(), tally.latenciesNs.begin(), tally.latenciesNs.end());
    failures += tally.failures;
    bytes += tally.outputBytes;
  }
  size_t runs = all.size();
  Percentiles p = percentiles(all);
  // This process's own CPU time, the children's excluded: the spawner's share
  // of a run; with the children's (each bash with its getent and awk), the host's.
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const auto us = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  const double perRun = runs > 0 ? 1.0 / static_cast<double>(runs) : 0.0;
  std::printf(
      "rps=%.1f p50_us=%.1f p99_us=%.1f runs=%zu failures=%ld output_bytes=%llu "
      "self_cpu_us_per_run=%.1f host_cpu_us_per_run=%.1f\n",
      static_cast<double>(runs) / seconds, p.p50Us, p.p99Us, runs, failures,
      static_cast<unsigned long long>(bytes), us(self) * perRun,
      (us(self) + us(children)) * perRun);
  return runs > 0 && failures == 0 ? 0 : 1;
}
