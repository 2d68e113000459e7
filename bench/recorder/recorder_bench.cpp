// The recorder's per-second and per-poll costs: appending one row (formatted
// and written whole, then flushed to the file), a recorded second with its
// raw packets, and building the status
// document the interface polls every 750 ms.
#include <benchmark/benchmark.h>

#include "app/recorder/recorder_status.hpp"
#include "app/recorder/ride_recorder.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::recorder {
namespace {

constexpr std::int64_t t0 = 1740788130000;

RideRow sample_row(std::int64_t ms) {
  RideRow row;
  row.timestamp_ms = ms;
  row.elapsed_s = static_cast<double>((ms - t0) / 1000);
  row.power_w = 231.0;
  row.power_3s_w = 229.0;
  row.power_10s_w = 228.0;
  row.power_30s_w = 225.0;
  row.cadence_rpm = 91.0;
  row.heart_rate_bpm = 148.0;
  row.rr_ms = 405.0;
  row.rmssd_ms = 23.4;
  row.torque_nm = 24.24;
  row.route_km = 12.345;
  row.total_distance_km = 12.345;
  row.route_elev_m = 104.2;
  row.route_lat = 30.123456;
  row.route_lon = 120.654321;
  row.speed_kmh = 34.7;
  row.power_sample_ms = ms - 120;
  row.heart_rate_sample_ms = ms - 300;
  return row;
}

routes::Route bench_route() {
  routes::Route route;
  route.id = "bench";
  route.distance_km = 20.0;
  for (int i = 0; i <= 80; ++i) route.elevation_profile.push_back({i * 0.25, 100.0 + (i % 7)});
  for (int i = 0; i <= 2000; ++i) route.track.push_back({30.0 + i * 1e-4, 120.0, i * 0.01});
  return route;
}

void BM_AppendRideRow(benchmark::State& state) {
  TempDir dir;
  RideRecorder recorder = start_recorder_session(dir.path(), t0).recorder;
  std::int64_t ms = t0;
  const RideCsvExtras extras{.power_source = "trainer", .route_id = "bench"};
  for (auto _ : state) {
    auto appended = append_ride_row(recorder, sample_row(ms), extras);
    benchmark::DoNotOptimize(appended);
    ms += 1000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRideRow);

// One recorded second: `range(0)` raw packets buffered, then the row, which
// also writes them to the JSON-lines log.
void BM_RecordedSecondWithPackets(benchmark::State& state) {
  TempDir dir;
  RideRecorder recorder = start_recorder_session(dir.path(), t0).recorder;
  std::int64_t ms = t0;
  const RideCsvExtras extras{.power_source = "trainer", .route_id = "bench"};
  const sensors::PacketRecord packet{
      R"({"ts":1740788130000,"slot":"power","uuid":"00002a63-0000-1000-8000-00805f9b34fb","rawHex":"2c00e60000","power":230})",
      {}};
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto recorded = record_packet(recorder, packet, ms, true);
      benchmark::DoNotOptimize(recorded);
    }
    auto appended = append_ride_row(recorder, sample_row(ms), extras);
    benchmark::DoNotOptimize(appended);
    ms += 1000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordedSecondWithPackets)->Arg(0)->Arg(4)->Arg(16);

// An hour into a ride on a repeated route.
struct StatusFixture {
  TempDir dir;
  RideRecorder recorder = start_recorder_session(dir.path(), t0).recorder;
  routes::Route route = bench_route();
  sensors::SensorState sensors;
  StatusFixture() {
    for (int i = 0; i < 3600; ++i) accumulate_summary(recorder, sample_row(t0 + i * 1000));
    recorder.repeat_route = true;
    recorder.total_distance_km = 31.7;
  }
};

// The part of the live state taken under the ride lock.
void BM_RecorderStatus(benchmark::State& state) {
  const StatusFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(recorder_status(f.recorder, f.sensors, t0, f.route));
}
BENCHMARK(BM_RecorderStatus);

// Its text, written after the lock.
void BM_RecorderStatusText(benchmark::State& state) {
  const StatusFixture f;
  const RecorderStatus status = recorder_status(f.recorder, f.sensors, t0, f.route);
  std::string text;
  for (auto _ : state) {
    text.clear();
    TextOut out(text);
    append_recorder_status(out, status, nullptr);
    out.flush();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RecorderStatusText);

}  // namespace
}  // namespace torvi::recorder
