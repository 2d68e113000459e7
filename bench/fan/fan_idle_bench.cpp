// The automatic rule's 5 s tick while no fan is configured: reading the ride
// inputs (riding activity and the 10 s mean power over a ride's full sample
// windows) and the tick itself, which ends at once. The goal is nothing
// measurable: a few microseconds every 5 s.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/fan/fan_control.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/sensors/sensor_state.hpp"

namespace {

using namespace torvi;

constexpr std::int64_t now_ms = 1'765'000'000'000;

// 30 s of trainer power pages at 4 Hz.
sensors::SensorState riding_state() {
  const sensors::Json page = {{"type", "packet"},
                              {"sensor", "trainer"},
                              {"service", "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e"},
                              {"characteristic", "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"},
                              {"data", "A4094E0519005A0000FA30006F"},
                              {"origin", "notify"}};
  sensors::SensorState state;
  for (std::int64_t t = now_ms - 30000; t <= now_ms; t += 250) sensors::decode_sensor_packet(state, page, t);
  return state;
}

void BM_AutoTickWithoutFan(benchmark::State& bench) {
  const sensors::SensorState sensors = riding_state();
  fan::FanState state = fan::new_fan_state(std::filesystem::temp_directory_path(), std::nullopt, false);
  boost::asio::io_context io;
  for (auto _ : bench) {
    const fan::RideInputs ride{.moving = sensors::detect_riding_activity(sensors, now_ms),
                               .power_w = sensors::merged_metrics(sensors, now_ms).power_10s_w.value_or(0.0)};
    boost::asio::co_spawn(io, fan::fan_auto_tick(state, ride, fan::MonotonicClock::now()),
                          boost::asio::detached);
    io.restart();
    io.run();
  }
}
BENCHMARK(BM_AutoTickWithoutFan)->Unit(benchmark::kMicrosecond);

}  // namespace
