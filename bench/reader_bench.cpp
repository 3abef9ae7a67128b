// The request reader's cost per byte: a typical request, requests of 1 KiB and
// 1 MiB built from the same repeated record, and one 10000 brackets deep. The
// cost per byte should stay flat as requests grow. "Scan" feeds the bytes only;
// "Read" also maps the value into a Command, as the handler does.

#include <benchmark/benchmark.h>

#include <string>

#include "protocol/decoder.h"
#include "service/bounds.h"

namespace {

constexpr size_t readSize = 64 * 1024;  // what one read from the socket might bring

std::string typicalRequest() {
  return "{\"action\":\"create_user\",\"params\":{\"username\":\"alice\",\"password\":\"s3cret!\","
         "\"is_admin\":false}}";
}

// Parameters holding a list of group records, repeated until `size` is reached.
std::string requestOfSize(size_t size) {
  std::string request =
      "{\"action\":\"create_user\",\"params\":{\"username\":\"alice\",\"groups\":[";
  for (int i = 0; request.size() < size; ++i) {
    if (i > 0) request += ',';
    request += "{\"name\":\"group" + std::to_string(i) + "\",\"gid\":" + std::to_string(1000 + i) +
               ",\"members\":[\"alice\",\"bob\"],\"admin\":true,\"note\":\"caf\\u00e9 "
               "\xC3\xA9t\xC3\xA9\"}";
  }
  return request + "]}}";
}

// 10000 objects and arrays open at once: the outer object, "params" and arrays.
std::string deepRequest() {
  size_t arrays = 10000 - 2;
  return "{\"params\":{\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

const std::string& requestFor(int which) {
  static const std::string requests[] = {typicalRequest(), requestOfSize(1024),
                                         requestOfSize(1024 * 1024), deepRequest()};
  return requests[which];
}

DecodeStep feedAll(Decoder& decoder, std::string_view request) {
  DecodeStep step = DecodeStep::needMore;
  for (size_t pos = 0; step == DecodeStep::needMore && pos < request.size(); pos += readSize) {
    step = decoder.feed(request.substr(pos, readSize));
  }
  return step;
}

void reportPerByte(benchmark::State& state, const std::string& request) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
  state.counters["bytes"] = static_cast<double>(request.size());
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(request.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Scan(benchmark::State& state) {
  const std::string& request = requestFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    Decoder decoder(kMaxNesting);
    benchmark::DoNotOptimize(feedAll(decoder, request));
    benchmark::DoNotOptimize(decoder.bufferedBytes());
  }
  reportPerByte(state, request);
}

void Read(benchmark::State& state) {
  const std::string& request = requestFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    Decoder decoder(kMaxNesting);
    if (feedAll(decoder, request) == DecodeStep::needMore) decoder.finish();
    Result<Command> cmd = decoder.take();
    benchmark::DoNotOptimize(cmd);
  }
  reportPerByte(state, request);
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgName("request");
  for (int which = 0; which < 4; ++which) b->Arg(which);
}

}  // namespace

BENCHMARK(Scan)->Apply(cases);
BENCHMARK(Read)->Apply(cases);
BENCHMARK_MAIN();
