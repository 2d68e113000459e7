// Costs of the shared helpers on the hot paths: number text in every recorded
// row and strict JSON reading of every command body.
#include <benchmark/benchmark.h>

#include "app/support/number_text.hpp"
#include "app/support/strict_json.hpp"

namespace {

void BM_PlainDecimalText(benchmark::State& state) {
  double x = 123.456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(torvi::plain_decimal_text(x));
    x += 0.001;
  }
}
BENCHMARK(BM_PlainDecimalText);

void BM_StrictJsonCommand(benchmark::State& state) {
  const std::string body =
      R"({"action":"start","mode":"erg","routeId":"jietaisi","workoutId":"recovery-30"})";
  for (auto _ : state) benchmark::DoNotOptimize(torvi::parse_json_strict(body));
}
BENCHMARK(BM_StrictJsonCommand);

}  // namespace
