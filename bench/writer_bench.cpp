// The reply writer's speed on 1 MiB of output: plain ASCII, passwd lines (as
// get_users returns them), text in which most bytes need an escape, and UTF-8
// text of multi-byte letters. Text that needs no escape should go at memory speed.

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK(Encode)->DenseRange(0, 3);
BENCHMARK_MAIN();
