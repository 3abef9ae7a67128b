// The reply writer on a large get_users output: 150,000 passwd lines (~11 MB,
// one escaped line feed per line), against a plain copy of the same bytes, the
// speed a reply that needs no escaping could go at.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "protocol/writer.h"

namespace {

std::string passwdLines(int count) {
  std::string text;
  char line[128];
  for (int i = 1; i <= count; ++i) {
    int n = std::snprintf(line, sizeof line,
                          "user%06d:x:%d:%d:Bench User %06d:/home/user%06d:/bin/bash\n", i,
                          100000 + i, 100000 + i, i, i);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

const std::string& output() {
  static const std::string text = passwdLines(150'000);
  return text;
}

void BM_EncodeLargeReply(benchmark::State& state) {
  Response response;
  response.Success = true;
  response.Data = output();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    std::string reply = encodeResponse(response);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output().size()));
}
BENCHMARK(BM_EncodeLargeReply)->Unit(benchmark::kMillisecond);

void BM_CopyLargeReply(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    std::string reply(output());
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output().size()));
}
BENCHMARK(BM_CopyLargeReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
