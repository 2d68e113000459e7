// Cost of the lookups that run in the 200 ms control tick and the 1 s ride
// tick: the elevation lookup, the grade window and the speed from power. Each
// reports "allocs", the heap allocations per call, which must stay 0.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "app/routes/ride_physics.hpp"
#include "app/routes/route_library.hpp"
#include "bench/routes/allocation_counter.hpp"

namespace torvi::routes {
namespace {

Route builtin(std::string_view id) {
  for (const auto& document : builtin_route_documents()) {
    if (document.id == id) {
      auto route = parse_route_json(document.json);
      if (route) {
        prepare_route(*route);
        return *route;
      }
    }
  }
  std::abort();
}

template <typename F>
void run(benchmark::State& state, F step) {
  const std::size_t before = bench::allocation_count();
  std::size_t calls = 0;
  for (auto _ : state) {
    step(calls);
    ++calls;
  }
  state.counters["allocs"] =
      static_cast<double>(bench::allocation_count() - before) / static_cast<double>(calls);
}

void BM_RouteValueAtKm(benchmark::State& state) {
  const Route route = builtin("jietaisi");  // the longest profile, 972 pairs
  run(state, [&](std::size_t i) {
    benchmark::DoNotOptimize(route_value_at_km(route, static_cast<double>(i % 4611) * 0.001));
  });
}
BENCHMARK(BM_RouteValueAtKm);

void BM_RouteGradeAt(benchmark::State& state) {
  const Route route = builtin("jietaisi");
  run(state, [&](std::size_t i) {
    benchmark::DoNotOptimize(route_grade_at(route, static_cast<double>(i % 4611) * 0.001, 1));
  });
}
BENCHMARK(BM_RouteGradeAt);

void BM_SpeedForPower(benchmark::State& state) {
  run(state, [&](std::size_t i) {
    benchmark::DoNotOptimize(
        speed_for_power(static_cast<double>(100 + i % 300), static_cast<double>(i % 31) - 15.0, 70.0));
  });
}
BENCHMARK(BM_SpeedForPower);

void BM_CoastSpeedStep(benchmark::State& state) {
  run(state, [&](std::size_t i) {
    benchmark::DoNotOptimize(
        coast_speed_step(static_cast<double>(i % 60), static_cast<double>(i % 31) - 15.0, 70.0));
  });
}
BENCHMARK(BM_CoastSpeedStep);

}  // namespace
}  // namespace torvi::routes
