// Reading back the session CSV of a four-hour ride, and writing its records.
#include <benchmark/benchmark.h>

#include <fstream>

#include "app/recorder/ride_csv.hpp"
#include "bench/recorder/four_hour_ride.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace torvi;

// The file head must come first, then one record per row, which makes a complete session file in
// memory.
std::string four_hour_csv() {
  const auto rows = bench::four_hour_ride(bench::bench_route());
  std::string file = recorder::ride_csv_file_head();
  for (const auto& row : rows) {
    recorder::append_ride_csv_record(
        file, row,
        {.crank_revs = 1234, .heart_battery_pct = 90, .power_source = "power", .route_id = "bench"});
  }
  return file;
}

void BM_ReadFourHourRideCsv(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.path() / "session-2025-03-01_08-00-00.csv";
  const std::string file = four_hour_csv();
  // The temporary stream closes at the end of this statement, so the whole file is written out
  // before the first read.
  std::ofstream(path, std::ios::binary) << file;
  for (auto _ : state) {
    auto read = recorder::read_ride_csv(path, "bench");
    // The row count is checked too, so a read that stops early fails instead of looking fast.
    if (!read || read->rows.size() != 14400) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  // File size times passes gives the throughput in bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ReadFourHourRideCsv)->Unit(benchmark::kMillisecond);

void BM_WriteFourHourRideCsvRecords(benchmark::State& state) {
  const auto rows = bench::four_hour_ride(bench::bench_route());
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer in practice, so later passes mostly time the formatting and not
    // the growth of the string.
    out.clear();
    for (const auto& row : rows) recorder::append_ride_csv_record(out, row, {.route_id = "bench"});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteFourHourRideCsvRecords)->Unit(benchmark::kMillisecond);

}  // namespace
