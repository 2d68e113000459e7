// The rider's live values at one instant, merged from the sensor state.
//
// Which power counts and where it comes from, its 3-, 10- and 30-second means,
// cadence, heart rate, RR, RMSSD, pedal balance and speed; whether the rider is
// moving; what the trainer itself reports; and the "live" member of the sensor
// document. Every answer applies fixed freshness limits, so a sensor that stops
// sending drops out within seconds without any timer. All functions are pure
// reads of the state at `now_ms` and allocate nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/sensors/sensor_state.hpp"
#include "app/support/json_writer.hpp"

namespace torvi::sensors {

struct LiveMetrics {
  std::optional<double> power_w;
  std::optional<double> power_3s_w;   // whole watts
  std::optional<double> power_10s_w;  // whole watts
  std::optional<double> power_30s_w;  // whole watts
  std::optional<double> cadence_rpm;
  std::optional<std::int64_t> power_sample_ms;       // present exactly when power_w is
  std::optional<std::int64_t> heart_rate_sample_ms;  // present when the heart rate is fresh
  std::optional<double> heart_rate_bpm;
  std::optional<double> rr_ms;
  std::optional<double> rmssd_ms;  // 0.1 ms steps
  std::optional<double> balance_left_pct;
  std::optional<double> speed_kmh;               // unrounded
  std::optional<std::string_view> power_source;  // the slot name "trainer" or "power"
  std::optional<std::uint16_t> crank_revs;       // the power meter's cumulative crank revolutions
  std::optional<std::uint16_t> energy_kj;        // the power meter's accumulated energy
};

// The trainer's own power and cadence, each present only when fresh.
struct TrainerReadings {
  std::optional<double> power_w;
  std::optional<double> cadence_rpm;
};

LiveMetrics merged_metrics(const SensorState& state, std::int64_t now_ms);

// Whether the rider is moving: the first fresh source decides.
bool detect_riding_activity(const SensorState& state, std::int64_t now_ms);

// Nothing when neither the trainer's power nor its cadence is fresh.
std::optional<TrainerReadings> trainer_readings(const SensorState& state, std::int64_t now_ms);

// The "live" object of the sensor document: what the gauges show, falling
// back to the last value seen where nothing is fresh.
struct LiveSensorValues {
  std::optional<double> power_w;
  std::optional<double> power_3s_w;  // whole watts
  bool power_fresh = false;
  std::optional<double> heart_rate_bpm;
  bool heart_fresh = false;
  std::optional<double> cadence_rpm;  // whole revolutions per minute
  std::optional<double> balance_left_pct;
  std::optional<std::uint8_t> heart_battery_pct;
  std::optional<std::uint8_t> power_battery_pct;
  std::optional<std::uint8_t> cadence_battery_pct;
};

LiveSensorValues live_sensor_values(const SensorState& state, std::int64_t now_ms);

// The object's JSON text (keys in ascending order).
void append_json_value(TextOut& out, const LiveSensorValues& values);

}  // namespace torvi::sensors
