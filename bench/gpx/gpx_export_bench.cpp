// GPX export of a four-hour ride (14 400 rows), with and without stored positions.
#include <benchmark/benchmark.h>

#include "app/gpx/gpx_export.hpp"
#include "bench/recorder/four_hour_ride.hpp"

namespace {

using namespace torvi;

void BM_GpxFourHourRide(benchmark::State& state) {
  const auto route = bench::bench_route();
  // The same rows as for any other export of this ride: argument 1 with positions, argument 0
  // without. Building them stays outside the timing.
  const auto rows = bench::four_hour_ride(
      route, state.range(0) == 1 ? bench::Positions::stored : bench::Positions::ridden_virtually);
  for (auto _ : state) {
    auto gpx = gpx::build_ride_gpx(rows, route, "session-2025-03-01_08-00-00", 75.0);
    // An empty result ends the benchmark as failed, so a quick refusal is never reported as a fast
    // export.
    if (!gpx) state.SkipWithError("no document");
    benchmark::DoNotOptimize(gpx);
  }
}
BENCHMARK(BM_GpxFourHourRide)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
