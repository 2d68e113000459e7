// Cost of one notification: applying the Bluetooth packet (its bytes) to the
// sensor state and writing its raw-log line (the record's JSON text), as the
// recorder does for every packet while holding the ride lock, and the same for
// an event in its JSON form, as the replay feeds them. The goal is well under
// 1 µs per notification (a ride brings about 20 a second); the merged metrics
// and the live document are read several times a second and are measured
// alongside.
#include <benchmark/benchmark.h>

#include "app/sensors/fec.hpp"
#include "app/sensors/gatt.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/sensors/sensor_state.hpp"

namespace {

using namespace torvi::sensors;

constexpr std::int64_t start_ms = 1'765'000'000'000;

Json packet(const char* sensor, const char* service, const char* characteristic, const char* data) {
  return Json{{"type", "packet"},   {"sensor", sensor},
              {"service", service}, {"characteristic", characteristic},
              {"data", data},       {"origin", "notify"}};
}

const Json& event_for(int kind) {
  static const Json events[] = {
      packet("trainer", "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e", "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e",
             "A4094E0519005A0000FA30006F"),
      packet("heart", "0000180d-0000-1000-8000-00805f9b34fb", "00002a37-0000-1000-8000-00805f9b34fb",
             "1048000400040004"),
      packet("power", "1818", "2a63", "2308C800640A0000000700"),
      packet("cadence", "1816", "2a5b", "036A00000000040A000018"),
  };
  return events[kind];
}

// Decode + state update + record, one notification per iteration, at each
// device's usual rate (trainer power thinned to 4 Hz, heart 1 Hz, power meter
// 4 Hz, speed/cadence 2 Hz), so the sample windows hold what a ride holds.
void BM_DecodeSensorPacket(benchmark::State& bench) {
  const int kind = static_cast<int>(bench.range(0));
  const Json& event = event_for(kind);
  constexpr std::int64_t step_ms[] = {250, 1000, 250, 500};
  SensorState state;
  std::int64_t now = start_ms;
  for (auto _ : bench) {
    now += step_ms[kind];
    auto out = decode_sensor_packet(state, event, now);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeSensorPacket)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("trainer/heart/power/cadence");

// The live path: the packet as the connection task hands it over.
void BM_ApplyBlePacket(benchmark::State& bench) {
  const int kind = static_cast<int>(bench.range(0));
  const Json& event = event_for(kind);
  BlePacket packet{.slot = *parse_slot_name(event["sensor"].get<std::string>()),
                   .service = event["service"].get_ref<const std::string&>(),
                   .characteristic = event["characteristic"].get_ref<const std::string&>()};
  const std::string& hex = event["data"].get_ref<const std::string&>();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    packet.bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  constexpr std::int64_t step_ms[] = {250, 1000, 250, 500};
  SensorState state;
  packet.received_at_ms = start_ms;
  for (auto _ : bench) {
    packet.received_at_ms += step_ms[kind];
    auto out = apply_ble_packet(state, packet);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ApplyBlePacket)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("trainer/heart/power/cadence");

// The pure codecs alone.
void BM_DecodeFecMessage(benchmark::State& bench) {
  const FecFrame frame{0xA4, 0x09, 0x4E, 0x05, 0x19, 0x00, 0x5A, 0x00, 0x00, 0xFA, 0x30, 0x00, 0x6F};
  for (auto _ : bench) benchmark::DoNotOptimize(decode_fec_message(frame));
}
BENCHMARK(BM_DecodeFecMessage);

void BM_ParseCyclingPowerMeasurement(benchmark::State& bench) {
  const std::uint8_t bytes[] = {0x23, 0x08, 0xC8, 0x00, 0x64, 0x0A, 0x00, 0x00, 0x00, 0x07, 0x00};
  for (auto _ : bench) benchmark::DoNotOptimize(parse_cycling_power_measurement(bytes));
}
BENCHMARK(BM_ParseCyclingPowerMeasurement);

// A state with full sample windows (30 s of trainer power at 4 Hz, 60 s of RR).
SensorState busy_state(std::int64_t now) {
  SensorState state;
  for (std::int64_t t = now - 30000; t <= now; t += 250) {
    decode_sensor_packet(state, event_for(0), t);
  }
  for (std::int64_t t = now - 60000; t <= now; t += 1000) {
    decode_sensor_packet(state, event_for(1), t);
  }
  return state;
}

void BM_MergedMetrics(benchmark::State& bench) {
  const SensorState state = busy_state(start_ms);
  for (auto _ : bench) benchmark::DoNotOptimize(merged_metrics(state, start_ms));
}
BENCHMARK(BM_MergedMetrics);

void BM_LiveSensorText(benchmark::State& bench) {
  const SensorState state = busy_state(start_ms);
  std::string text;
  for (auto _ : bench) {
    text.clear();
    torvi::TextOut out(text);
    append_json_value(out, live_sensor_values(state, start_ms));
    out.flush();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_LiveSensorText);

}  // namespace
