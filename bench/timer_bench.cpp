// The loop's timers with many pending: each held connection keeps a 60 s
// arrival timer armed, while short timers (a read budget's yield, a backoff)
// come and go. Arming and cancelling one short timer, and one more 60 s timer,
// should cost about the same with 16,000 pending as with none.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "loop/alarm.h"
#include "loop/event_loop.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> newLoop() {
  auto loop = EventLoop::create();
  if (!loop.ok()) std::abort();
  return std::move(loop.value);
}

// `state.range(0)` timers armed for about a minute, as held connections arm them.
std::vector<std::unique_ptr<Alarm>> pending(EventLoop& loop, long count) {
  std::vector<std::unique_ptr<Alarm>> timers;
  for (long i = 0; i < count; ++i) {
    timers.push_back(std::make_unique<Alarm>(loop));
    timers.back()->expireAfter(std::chrono::milliseconds(60'000 + i % 1000));
  }
  return timers;
}

void BM_ArmAndCancelShortTimer(benchmark::State& state) {
  auto loop = newLoop();
  auto held = pending(*loop, state.range(0));
  Alarm timer(*loop);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    timer.expireAfter(0ms);
    timer.cancel();
  }
}
BENCHMARK(BM_ArmAndCancelShortTimer)->Arg(0)->Arg(1000)->Arg(16000);

void BM_ArmAndCancelArrivalTimer(benchmark::State& state) {
  auto loop = newLoop();
  auto held = pending(*loop, state.range(0));
  Alarm timer(*loop);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    timer.expireAfter(60s);
    timer.cancel();
  }
}
BENCHMARK(BM_ArmAndCancelArrivalTimer)->Arg(0)->Arg(1000)->Arg(16000);

// A held connection's timer cancelled from the middle and armed again.
void BM_ReArmHeldTimer(benchmark::State& state) {
  auto loop = newLoop();
  auto held = pending(*loop, state.range(0));
  size_t next = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    Alarm& timer = *held[next];
    next = (next + 7919) % held.size();
    timer.cancel();
    timer.expireAfter(60s);
  }
}
BENCHMARK(BM_ReArmHeldTimer)->Arg(1000)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
