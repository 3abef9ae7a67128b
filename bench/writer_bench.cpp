// The reply writer's speed: on 1 MiB of plain ASCII, passwd lines (as get_users
// returns them), text in which most bytes need an escape, and UTF-8 text of
// multi-byte letters; and on a large get_users output (150,000 passwd lines,
// ~11 MB) against a plain copy of the same bytes, the speed a reply that needs
// no escaping could go at.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "protocol/writer.h"

namespace {

constexpr size_t kSize = 1024 * 1024;

std::string filled(const std::string& unit) {
  std::string out;
  while (out.size() < kSize) out += unit;
  return out;
}

struct Text {
  const char* name;
  std::string data;
};

const Text& text(int which) {
  static const Text texts[] = {
      {"plain ASCII", filled("The quick brown fox jumps over the lazy dog. ")},
      {"passwd lines", filled("alice:x:1000:1000:Alice Example,,,:/home/alice:/bin/bash\n")},
      {"many escapes", filled("<a href=\"x\">\t\\&\x01</a>\n")},
      {"UTF-8 letters", filled("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ")},
  };
  return texts[which];
}

void Encode(benchmark::State& state) {
  const Text& t = text(static_cast<int>(state.range(0)));
  state.SetLabel(t.name);
  Response response;
  response.Success = true;
  response.Data = t.data;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    std::string reply = encodeResponse(response);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.data.size()));
}

BENCHMARK(Encode)->DenseRange(0, 3);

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
