// The mapping pass alone (bytes already checked by the scanner into a Command) on
// requests just under the 16 MiB cap, in the shapes that cost the most per byte.
// Each should map well within 50 ms, so one request never holds its loop long.

#include <benchmark/benchmark.h>

#include <string>

#include "protocol/mapping.h"

namespace {

constexpr size_t kTarget = 16 * 1024 * 1024 - 4096;  // just under the request cap

// `prefix`, then `element` repeated with `separator` between, then `suffix`, near kTarget bytes.
std::string repeated(const std::string& prefix, const std::string& element,
                     const std::string& separator, const std::string& suffix) {
  std::string out = prefix;
  size_t count = (kTarget - prefix.size() - suffix.size()) / (element.size() + separator.size());
  out.reserve(kTarget);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += element;
  }
  return out + suffix;
}

std::string distinctKeys(const std::string& prefix, const std::string& suffix) {
  std::string out = prefix;
  for (size_t i = 0; out.size() < kTarget - suffix.size() - 32; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::to_string(i) + "\":0";
  }
  return out + suffix;
}

std::string deepNests() {
  const std::string nest = std::string(9990, '[') + std::string(9990, ']');
  return repeated(R"({"action":"get_users","params":{"a":[)", nest, ",", "]}}");
}

struct Shape {
  const char* name;
  std::string request;
};

const Shape& shape(int which) {
  static const Shape shapes[] = {
      {"tiny numbers", repeated(R"({"action":"get_users","params":{"a":[)", "0", ",", "]}}")},
      {"empty arrays", repeated(R"({"action":"get_users","params":{"a":[)", "[]", ",", "]}}")},
      {"deep nesting", deepNests()},
      {"distinct keys in params",
       distinctKeys(R"({"action":"create_user","params":{)", R"(,"username":"a"}})")},
      {"distinct keys at the top", distinctKeys("{", R"(,"action":"get_users"})")},
      {"escaped text kept", repeated(R"({"action":"create_user","params":{"username":")",
                                     R"(\u00e9\n\"x)", "", R"("}})")},
      {"escaped text skipped",
       repeated(R"({"action":"get_users","params":{"s":")", R"(\u00e9\n\"x)", "", R"("}})")},
      {"bytes that become U+FFFD, kept",
       repeated(R"({"action":"create_user","params":{"username":")", "\xFF", "", R"("}})")},
      {"numbers beyond range",
       repeated(R"({"action":"get_users","params":{"a":[)", "1e999", ",", "]}}")},
      {"numbers near the largest",
       repeated(R"({"action":"get_users","params":{"a":[)", "1.7976931348623157e308", ",", "]}}")},
      {"repeated actions", repeated("{", R"("action":"create_user")", ",", "}")},
  };
  return shapes[which];
}
constexpr int kShapes = 11;

void Map(benchmark::State& state) {
  const Shape& s = shape(static_cast<int>(state.range(0)));
  state.SetLabel(s.name);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    Result<Command> cmd = mapCommand(s.request);
    benchmark::DoNotOptimize(cmd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.request.size()));
}

}  // namespace

BENCHMARK(Map)->DenseRange(0, kShapes - 1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
