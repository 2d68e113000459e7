// Cost of importing a large GPX file: 100 000 track points with elevation,
// about 7 MB, the size of a long ride exported by a head unit. The whole import (scan, measure, thin, smooth,
// name) must stay well under a second; the second case adds writing the route file.
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/app/handlers/route_import.hpp"
#include "app/gpx/gpx_import.hpp"
#include "app/support/random.hpp"

namespace torvi::gpx {
namespace {

std::string large_gpx(std::size_t points) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      " <metadata><name>Long &amp; winding</name></metadata>\n <trk><name>Long ride</name><trkseg>\n";
  char point[256];
  for (std::size_t i = 0; i < points; ++i) {
    const double lat = 30.0 + 0.00004 * static_cast<double>(i);
    const double lon = 120.0 + 0.00002 * static_cast<double>(i % 5000);
    const double ele = 100.0 + 50.0 * static_cast<double>((i / 700) % 7);
    std::snprintf(point, sizeof point,
                  "  <trkpt lat=\"%.7f\" lon=\"%.7f\">\n   <ele>%.1f</ele>\n  </trkpt>\n", lat, lon, ele);
    text += point;
  }
  return text + " </trkseg></trk>\n</gpx>\n";
}

const std::string& sample() {
  static const std::string text = large_gpx(100'000);
  return text;
}

void BM_BuildRoute100kPoints(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto route = build_gpx_route(text, std::nullopt, 1'765'500'000'000, 0x1234);
    if (!route || route->track.size() != max_imported_points) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(route);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["mbytes"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_BuildRoute100kPoints)->Unit(benchmark::kMillisecond);

// Points whose start tags are never closed: each must not search to the end.
void BM_BuildRoute100kUnclosedPoints(benchmark::State& state) {
  static const std::string text = [] {
    std::string t = "<gpx><trk><trkseg>";
    char point[96];
    for (std::size_t i = 0; i < 100'000; ++i) {
      std::snprintf(point, sizeof point, "<trkpt lat=\"%.7f\" lon=\"120\"><ele>10</ele>\n",
                    30.0 + 0.00004 * static_cast<double>(i));
      t += point;
    }
    return t;
  }();
  for (auto _ : state) {
    auto route = build_gpx_route(text, std::nullopt, 1'765'500'000'000, 0x1234);
    if (!route) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_BuildRoute100kUnclosedPoints)->Unit(benchmark::kMillisecond);

void BM_ImportRouteWithFile100kPoints(benchmark::State& state) {
  const std::string& text = sample();
  const auto dir = std::filesystem::temp_directory_path() / ("torvi-bench-" + random_hex(8));
  for (auto _ : state) {
    auto route = handlers::import_gpx_route(text, std::nullopt, dir);
    if (!route) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(route);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImportRouteWithFile100kPoints)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvi::gpx
