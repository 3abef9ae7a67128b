// The runner's two ways of starting a program, against each other: its own
// clone (where it has one) and the C library's vfork and exec, which it takes
// where the kernel refuses the first. Runs the same program R rounds of N runs,
// one run after another on one loop, each round by both paths in turn, with
// HELD extra descriptors open (the service's connections), and prints per
// path the median over rounds of the CPU time this process spent per run,
// that of the children, and a run's p50 and p99 latency (µs), then the ratio
// of the C library's figures to the own clone's.
//
// spawn_paths [--runs N] [--rounds R] [--held HELD] [--command LINE]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loop/event_loop.h"
#include "loop/task.h"
#include "runner/child_runner.h"
#include "runner/own_clone/child_start.h"
#include "runner/run_combined.h"
#include "runner/runner_shared.h"
#include "service/bounds.h"

namespace {

struct Figures {
  double selfCpuUs;
  double childCpuUs;
  double p50Us;
  double p99Us;
};

double cpuUs(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

DetachedTask runAll(ChildRunner& runner, const HostCommand& cmd, int runs,
                    std::vector<double>& latenciesUs, bool& failed) {
  const RunLimits limits{64 * 1024 * 1024};
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    CombinedRun run(runner, cmd, limits);
    const Error err = co_await run.finish();  // the output dropped
    latenciesUs.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (err) {
      std::fprintf(stderr, "spawn_paths: %s\n", err.text.c_str());
      failed = true;
      break;
    }
  }
  runner.loop.stop();
}

Figures measure(bool ownClone, const HostCommand& cmd, int runs) {
  RunnerShared shared(kRunnerBounds);
  shared.ownClone.handOver.reserve();
  shared.ownClone.refused = !ownClone;
  Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
  if (!loop.ok()) {
    std::fprintf(stderr, "spawn_paths: %s\n", loop.err.text.c_str());
    std::exit(1);
  }
  ChildRunner runner(*loop.value, shared);
  std::vector<double> latenciesUs;
  bool failed = false;
  const double self = cpuUs(RUSAGE_SELF);
  const double children = cpuUs(RUSAGE_CHILDREN);
  runAll(runner, cmd, runs, latenciesUs, failed);
  loop.value->run();
  if (failed) std::exit(1);
  const double n = runs;
  std::sort(latenciesUs.begin(), latenciesUs.end());
  return Figures{(cpuUs(RUSAGE_SELF) - self) / n, (cpuUs(RUSAGE_CHILDREN) - children) / n,
                 latenciesUs[latenciesUs.size() / 2], latenciesUs[latenciesUs.size() * 99 / 100]};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each figure's median over the rounds.
Figures medians(const std::vector<Figures>& rounds) {
  const auto of = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : rounds) values.push_back(f.*field);
    return median(values);
  };
  return Figures{of(&Figures::selfCpuUs), of(&Figures::childCpuUs), of(&Figures::p50Us),
                 of(&Figures::p99Us)};
}

void print(const char* path, const Figures& m) {
  std::printf("%s_self_cpu_us_per_run: %.1f\n%s_child_cpu_us_per_run: %.1f\n", path, m.selfCpuUs,
              path, m.childCpuUs);
  std::printf("%s_p50_us: %.1f\n%s_p99_us: %.1f\n", path, m.p50Us, path, m.p99Us);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 2000;
  int rounds = 5;
  int held = 0;
  std::string line = "true";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--held") {
      held = std::atoi(argv[i + 1]);
    } else if (flag == "--command") {
      line = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: spawn_paths [--runs N] [--rounds R] [--held N] [--command L]\n");
      return 2;
    }
  }
  if (!kOwnClone) {
    std::fprintf(stderr, "spawn_paths: the runner has no clone of its own here\n");
    return 1;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> open;
  for (int i = 0; i < held; ++i) open.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const HostCommand cmd =
      line == "true" ? HostCommand{"true", {}} : HostCommand{"sh", {"-c", line}};
  std::vector<Figures> own;
  std::vector<Figures> library;
  measure(true, cmd, runs / 10);  // warm-up: page cache, the loop's spares
  for (int r = 0; r < rounds; ++r) {
    own.push_back(measure(true, cmd, runs));
    library.push_back(measure(false, cmd, runs));
  }
  const Figures ownFigures = medians(own);
  const Figures libraryFigures = medians(library);
  print("own_clone", ownFigures);
  print("c_library", libraryFigures);
  std::printf("c_library_vs_own_clone_self_cpu: %.2f\n",
              libraryFigures.selfCpuUs / ownFigures.selfCpuUs);
  std::printf("c_library_vs_own_clone_child_cpu: %.2f\n",
              libraryFigures.childCpuUs / ownFigures.childCpuUs);
  std::printf("c_library_vs_own_clone_p50: %.2f\n", libraryFigures.p50Us / ownFigures.p50Us);
  for (int fd : open) close(fd);
  return 0;
}
