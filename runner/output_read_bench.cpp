// How much a large output costs through runCombined over the floor: the same
// program spawned directly and read through one pipe into a small buffer that
// is thrown away. Runs the two interleaved and prints one `name: value` line
// per figure; the ratios are medians of back-to-back pairs. Never a test.
//
//   output_read_bench [pairs [cat|awk|small]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "loop/task.h"
#include "runner/lookup.h"
#include "runner/run_combined.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The floor: posix_spawn, one pipe as stdout and stderr, a blocking read to the end, the reap.
// With `kept` the output is appended to a string, as any caller that hands it on must keep it.
size_t runDirectly(const std::string& path, const HostCommand& cmd, bool kept) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  std::vector<char*> argv{const_cast<char*>(cmd.name.c_str())};
  for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  size_t bytes = 0;
  std::string output;
  char buffer[65536];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) bytes += static_cast<size_t>(n);
    if (n > 0 && kept) output.append(buffer, static_cast<size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return bytes;
}

DetachedTask runThrough(ChildRunner& runner, const HostCommand& cmd, size_t& bytes) {
  static const RunLimits limits{256 * 1024 * 1024};
  RunOutput out = co_await runCombined(runner, cmd, limits);
  bytes = out.output.size();
  runner.loop.stop();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure(const char* name, const HostCommand& cmd, int pairs) {
  const std::string path = findExecutable(cmd.name).value;
  std::unique_ptr<EventLoop> loop = std::move(EventLoop::create().value);
  // The service's bounds.
  RunnerShared shared(RunnerBounds{16, 1024 * 1024, 16, 1024, std::chrono::seconds(1),
                                   std::chrono::milliseconds(50), 16, 4 * 1024 * 1024, 16, 8,
                                   std::chrono::milliseconds(100)});
  ChildRunner runner(*loop, shared);
  std::vector<double> direct, kept, throughRunner, ratios, keptRatios;
  size_t bytes = 0;
  for (int i = 0; i < pairs; ++i) {
    Clock::time_point start = Clock::now();
    bytes = runDirectly(path, cmd, false);
    direct.push_back(microsSince(start));
    start = Clock::now();
    runDirectly(path, cmd, true);
    kept.push_back(microsSince(start));
    start = Clock::now();
    size_t got = 0;
    runThrough(runner, cmd, got);
    loop->run();
    throughRunner.push_back(microsSince(start));
    if (got != bytes) std::printf("%s: runner got %zu bytes, direct %zu\n", name, got, bytes);
    ratios.push_back(throughRunner.back() / direct.back());
    keptRatios.push_back(throughRunner.back() / kept.back());
  }
  std::printf("%s output bytes: %zu\n", name, bytes);
  std::printf("%s direct p50: %.0f us\n", name, median(direct));
  std::printf("%s direct, output kept p50: %.0f us\n", name, median(kept));
  std::printf("%s runCombined p50: %.0f us\n", name, median(throughRunner));
  std::printf("%s ratio (median of %d pairs): %.3f\n", name, pairs, median(ratios));
  std::printf("%s ratio over direct, output kept: %.3f\n", name, median(keptRatios));
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  // 150,000 accounts, about 11 MB, as the large-directory case has them.
  char file[] = "/tmp/output_read_bench.XXXXXX";
  const int fd = mkstemp(file);
  if (fd < 0) return 1;
  close(fd);
  {
    std::ofstream out(file);
    for (int i = 0; i < 150000; ++i) {
      out << "user" << i << ":x:" << 1000 + i << ":" << 1000 + i
          << ":A User With A Longer Name,,,:/home/user" << i << ":/bin/bash\n";
    }
  }
  const std::string only = argc > 2 ? argv[2] : "";
  // A usual account list: a few lines.
  if (only.empty() || only == "small") {
    measure("small", {"head", {"-c", "2000", file}}, pairs * 4);
  }
  if (only.empty() || only == "cat") measure("cat", {"cat", {file}}, pairs);
  const std::string pipeline =
      std::string("cat ") + file + " | awk -F: '$3 >= 1000 && $7 !~ /(false)/ {print $0}'";
  if (only.empty() || only == "awk")
    measure("awk pipeline", {"bash", {"-c", pipeline}}, std::max(3, pairs / 3));
  unlink(file);
  return 0;
}
