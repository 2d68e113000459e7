// Speed of the training analytics: one ride summarised from its CSV, the
// summary cache over 1 000 one-hour rides (warm, one new ride, cold), and the
// load chart over ten years of daily rides.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>

#include "app/analytics/analytics_index.hpp"
#include "app/analytics/summary_rows.hpp"
#include "app/analytics/training_load.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::analytics {
namespace {

// In milliseconds since the Unix epoch. Ride i starts i whole days after it.
constexpr std::int64_t first_start_ms = 1'700'000'000'000;
constexpr std::size_t ride_rows = 3600;
constexpr std::size_t ride_count = 1000;

// A one-hour ride with every column the recorder writes for a trainer ride.
std::string one_hour_csv(std::int64_t start_ms) {
  std::string text = recorder::ride_csv_file_head();
  recorder::RideCsvExtras extras;
  extras.route_id = "jietaisi";
  extras.power_source = "trainer";
  for (std::size_t i = 0; i < ride_rows; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = start_ms + static_cast<std::int64_t>(i) * 1000;
    row.elapsed_s = static_cast<double>(i);
    // Swings between 120 and 280 W around a mean of 200 W, one full wave in about 283 rows.
    row.power_w = 200.0 + 80.0 * std::sin(static_cast<double>(i) / 45.0);
    row.power_3s_w = row.power_w;
    row.heart_rate_bpm = 140.0 + static_cast<double>(i % 20);
    row.cadence_rpm = 90.0;
    row.speed_kmh = 32.5;
    // 0.009 km a second is 32.4 km/h, close to the fixed speed above; the last row stands at
    // 32.391 km.
    row.route_km = static_cast<double>(i) * 0.009;
    row.total_distance_km = row.route_km;
    row.route_elev_m = 100.0 + 20.0 * std::sin(static_cast<double>(i) / 300.0);
    // 0.2 kJ a second is the work of a steady 200 W, the middle of the power wave, not a sum of
    // the row powers.
    row.work_kj = static_cast<double>(i) * 0.2;
    row.power_sample_ms = row.timestamp_ms;
    row.heart_rate_sample_ms = row.timestamp_ms;
    recorder::append_ride_csv_record(text, row, extras);
  }
  return text;
}

// 86'400'000 ms is one day, so different indexes give start times on different days and the file
// names do not clash.
std::string ride_name(std::size_t i) {
  return recorder::session_file_name(
      recorder::session_id_for(first_start_ms + static_cast<std::int64_t>(i) * 86'400'000), "csv");
}

// 1 000 rides written once for all benchmarks of the process.
const TempDir& thousand_rides() {
  static const TempDir dir;
  // A static initialiser runs the lambda on the first call only; later calls return the same
  // directory without writing.
  static const bool written = [] {
    // The text is built once and shared: the files differ in name only, and the timestamps inside
    // all of them are those of the first ride.
    const std::string text = one_hour_csv(first_start_ms);
    for (std::size_t i = 0; i < ride_count; ++i)
      std::ofstream(dir.path() / ride_name(i), std::ios::binary) << text;
    return true;
  }();
  (void)written;
  return dir;
}

IndexRequest request_for(const std::filesystem::path& dir) {
  return IndexRequest{
      .data_dir = dir, .route_names = {{"jietaisi", "戒台寺"}}, .default_route_id = "jietaisi", .ftp = 250.0};
}

void BM_SummariseOneHourRide(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.path() / ride_name(0);
  std::ofstream(path, std::ios::binary) << one_hour_csv(first_start_ms);
  const std::string name = path.filename().string();
  for (auto _ : state) {
    // Reading the file is inside the timed loop, so the result covers the parse as well as the
    // summary.
    auto csv = read_summary_rows(path, "jietaisi");
    const RideFileFacts facts{.file_name = name, .ftp = 250.0, .route_id = csv->route_id};
    benchmark::DoNotOptimize(summarize_ride(csv->rows, facts, local_offset_seconds));
  }
}
BENCHMARK(BM_SummariseOneHourRide)->Unit(benchmark::kMillisecond);

void BM_IndexWarm(benchmark::State& state) {
  // This untimed refresh builds the index first, so the timed ones find every ride already in it.
  const auto request = request_for(thousand_rides().path());
  (void)refresh_analytics_index(request);
  for (auto _ : state) benchmark::DoNotOptimize(refresh_analytics_index(request));
}
BENCHMARK(BM_IndexWarm)->Unit(benchmark::kMillisecond);

void BM_IndexOneNewRide(benchmark::State& state) {
  const auto& dir = thousand_rides();
  const auto request = request_for(dir.path());
  const std::string text = one_hour_csv(first_start_ms);
  // Index 1000 is one past the shared rides 0 to 999, so writing and removing this file leaves
  // them untouched.
  const auto extra = dir.path() / ride_name(ride_count);
  for (auto _ : state) {
    state.PauseTiming();
    // With the timer stopped, the extra ride is removed and a refresh lets the index forget it.
    // Without that refresh, the timed call could find the ride already known from the pass before.
    std::filesystem::remove(extra);
    (void)refresh_analytics_index(request);
    std::ofstream(extra, std::ios::binary) << text;
    state.ResumeTiming();
    benchmark::DoNotOptimize(refresh_analytics_index(request));
  }
  // The directory is shared, so the extra ride must go before another benchmark counts on 1 000
  // rides.
  std::filesystem::remove(extra);
}
BENCHMARK(BM_IndexOneNewRide)->Unit(benchmark::kMillisecond);

void BM_IndexCold(benchmark::State& state) {
  const auto& dir = thousand_rides();
  const auto request = request_for(dir.path());
  for (auto _ : state) {
    state.PauseTiming();
    // Only the index file is deleted; the ride files stay, so the timed refresh has to start from
    // them again.
    std::filesystem::remove(dir.path() / index_file_name);
    state.ResumeTiming();
    benchmark::DoNotOptimize(refresh_analytics_index(request));
  }
}
// Two fixed passes replace the library's own choice of count, since each one goes through all the
// rides.
BENCHMARK(BM_IndexCold)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LoadSeriesTenYears(benchmark::State& state) {
  const Date today = *parse_date("2026-12-12");
  std::vector<AnalyticsActivity> rides(3650);
  // One ride a day going backwards, from today to 3649 days ago, every third one marked as coming
  // from Strava. The scores run from 60 to 109 and repeat after 50 days.
  for (std::size_t i = 0; i < rides.size(); ++i) {
    rides[i].source = i % 3 == 0 ? "strava" : "local";
    rides[i].date = today - std::chrono::days{static_cast<int>(i)};
    rides[i].tss = 60.0 + static_cast<double>(i % 50);
    rides[i].duration_s = 3600;
  }
  for (auto _ : state) benchmark::DoNotOptimize(build_pmc(rides, today, 365));
}
BENCHMARK(BM_LoadSeriesTenYears)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvi::analytics
