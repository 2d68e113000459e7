// FIT export of a four-hour ride (14 400 rows), with and without stored positions.
#include <benchmark/benchmark.h>

#include "app/fit/fit_activity.hpp"
#include "bench/recorder/four_hour_ride.hpp"

namespace {

using namespace torvi;

void BM_FitFourHourRide(benchmark::State& state) {
  const auto route = bench::bench_route();
  // Argument 1 keeps the stored positions; argument 0 drops them together with speed and
  // distances. The rows are built before the loop, so only the export is timed.
  const auto rows = bench::four_hour_ride(
      route, state.range(0) == 1 ? bench::Positions::stored : bench::Positions::ridden_virtually);
  for (auto _ : state) {
    auto fit = fit::write_fit_activity(rows, route, "session-2025-03-01_08-00-00", 75.0);
    // This marks the run as failed but does not return, so the rest of the pass still executes.
    if (!fit) state.SkipWithError("no file");
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_FitFourHourRide)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
