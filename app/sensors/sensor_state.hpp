// The live picture of the four device slots and the decoders that apply what
// the slots report to it.
//
// `SensorState` holds the latest trainer, power-meter, heart-rate, RR and
// balance values with the times they arrived, cadence and wheel-speed trackers
// fed by cumulative revolution counters, time-stamped sample queues for power
// means and heart-rate variability, battery levels, the wheel circumference and
// a per-slot status map. `apply_ble_packet` applies one packet as the bytes the
// device sent and, for a notified packet, returns the raw-log record the
// recorder appends to the ride's JSON-lines file; `apply_slot_status` applies
// a connection change. `decode_sensor_packet` is the same for an event that
// arrives as JSON (the replay), its hex text written to the record as received.
//
// Everything here is a pure state update: the receive time comes with the
// record or as `now_ms` (Unix ms; the caller holds the ride lock), nothing
// blocks, logs or reports an error. Malformed events, unknown slots, bad
// hexadecimal, short packets and implausible readings are skipped and leave
// the rest untouched.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sensors/slot_event.hpp"
#include "app/support/shared_json.hpp"

namespace torvi::sensors {

using Json = nlohmann::json;

// Freshness limits of live values: the one home of the rule, for every reader
// that asks whether a value still counts (`received_within`).
inline constexpr std::uint64_t value_fresh_ms = 4500;  // power, heart, speed, trainer cadence, wheels
inline constexpr std::uint64_t crank_fresh_ms = 5500;  // crank cadence and pedal balance
inline constexpr std::int64_t power_sample_window_ms = 32000;
inline constexpr std::int64_t rr_sample_window_ms = 60000;

// now - time as a signed difference, saturated instead of overflowing.
constexpr std::int64_t signed_age_ms(std::int64_t now_ms, std::int64_t time_ms) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, time_ms, &age)) {
    return now_ms < time_ms ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

// A receive time (0 = never) is fresh when positive and at most `limit_ms`
// from `now_ms` either way. A reading stamped after a reader took its clock
// (it arrived while the reader waited for the lock) is as fresh as one just
// before; one further ahead than the limit is not, so that a wall clock set
// back does not keep an old reading fresh for as long as it was set back.
constexpr bool received_within(std::int64_t time_ms, std::int64_t now_ms, std::uint64_t limit_ms) {
  if (time_ms <= 0) return false;
  const std::int64_t age = signed_age_ms(now_ms, time_ms);
  const std::uint64_t distance =
      age < 0 ? 0 - static_cast<std::uint64_t>(age) : static_cast<std::uint64_t>(age);
  return distance <= limit_ms;
}

// Cadence from cumulative crank revolutions.
struct CrankTracker {
  bool has_previous = false;
  std::uint16_t previous_revolutions = 0;
  std::uint16_t previous_event_time = 0;  // 1/1024 s
  std::int64_t last_change_ms = 0;        // receive time of the stored reading
  std::optional<double> rpm;
  std::int64_t last_packet_ms = 0;
  std::int64_t last_valid_ms = 0;  // receive time at which `rpm` was last set
};

// Wheel rate from cumulative wheel revolutions.
struct WheelTracker {
  bool has_previous = false;
  std::uint32_t previous_revolutions = 0;
  std::uint16_t previous_event_time = 0;  // 1/1024 s
  std::int64_t last_change_ms = 0;
  // A rate above 30 rev/s is kept for inspection but flagged invalid; only a
  // valid rate counts anywhere.
  std::optional<double> revs_per_second;
  bool revs_valid = false;
  std::int64_t last_packet_ms = 0;

  std::optional<double> valid_rate() const { return revs_valid ? revs_per_second : std::nullopt; }
};

struct TimedSample {
  std::int64_t time_ms = 0;
  double value = 0.0;
};

// Oldest first; bounded only by the windows that prune it.
using SampleQueue = std::deque<TimedSample>;

struct SensorState {
  CrankTracker meter_crank;        // crank data of Cycling Power Measurement
  CrankTracker power_csc_crank;    // CSC crank data from the power slot
  CrankTracker cadence_csc_crank;  // CSC crank data from the cadence slot
  WheelTracker power_csc_wheel;
  WheelTracker cadence_csc_wheel;
  std::optional<double> trainer_power;                  // W
  std::optional<double> meter_power;                    // W
  std::optional<double> trainer_cadence;                // rpm
  std::optional<double> heart_rate;                     // bpm
  std::optional<double> last_rr;                        // ms, last accepted interval of the last heart packet
  std::optional<double> trainer_speed;                  // km/h
  std::optional<double> balance_left;                   // % of power from the left pedal
  SampleQueue trainer_power_samples;                    // kept 32 000 ms
  SampleQueue meter_power_samples;                      // kept 32 000 ms
  SampleQueue rr_samples;                               // kept 60 000 ms
  std::optional<std::uint32_t> wheel_circumference_mm;  // absent: 2100 mm
  // Slot name -> {"status": last status event or null, "packetCount": n};
  // published as the "sensors" member of the sensor document, never cleared.
  SharedJson sensor_status = Json::object();
  std::int64_t trainer_data_ms = 0;  // last valid trainer data of any kind
  std::int64_t trainer_power_ms = 0;
  std::int64_t trainer_cadence_ms = 0;
  std::int64_t meter_power_ms = 0;
  std::int64_t heart_rate_ms = 0;
  std::int64_t trainer_speed_ms = 0;
  std::int64_t balance_ms = 0;
  std::optional<std::uint16_t> meter_crank_revolutions;
  std::optional<std::uint16_t> meter_energy_kj;
  std::optional<std::uint8_t> heart_battery_pct;
  std::optional<std::uint8_t> power_battery_pct;
  std::optional<std::uint8_t> cadence_battery_pct;
};

// Feeds one crank reading; returns the cadence after the update.
std::optional<double> update_crank_cadence(CrankTracker& tracker, std::uint16_t revolutions,
                                           std::uint16_t event_time, std::int64_t now_ms);

// Feeds one wheel reading.
void update_wheel_rate(WheelTracker& tracker, std::uint32_t revolutions, std::uint16_t event_time,
                       std::int64_t now_ms);

// Drops samples from the front while they are more than `window_ms` old (signed).
void prune_window(SampleQueue& samples, std::int64_t now_ms, std::int64_t window_ms);

// Mean of the newest samples, walking back while now - time <= window_ms
// (signed) and stopping at the first older one, rounded to a whole number with
// halves going up; absent when no sample qualifies.
std::optional<double> window_mean(const SampleQueue& samples, std::int64_t now_ms, std::int64_t window_ms);

// The 3-second power mean (window 3200 ms).
std::optional<double> power_3s(const SampleQueue& samples, std::int64_t now_ms);

// RMSSD of the RR samples of the last 60 s, to 0.1 ms; absent with fewer than
// four plausible successive differences.
std::optional<double> rolling_rmssd(const SensorState& state, std::int64_t now_ms);

// What a notified packet leaves behind: its raw-log record as one line of
// compact JSON (without the line feed; keys in ascending order) and the RR
// intervals accepted from it (empty except for heart-rate packets).
struct PacketRecord {
  std::string record_text;
  std::vector<double> accepted_rr;
};

// Applies one packet at its receive time. Returns the record for a notified
// packet; nothing for reads and packets without service or characteristic.
std::optional<PacketRecord> apply_ble_packet(SensorState& state, const BlePacket& packet);

// Stores the status, with its receive time, as the slot's "status"; an idle,
// failed or searching slot's values are forgotten.
void apply_slot_status(SensorState& state, const SlotStatus& status);

// Applies one event in its JSON form (a packet with hex "data", or a status,
// stored as it came) received at `now_ms`. Returns the record for a notified
// packet of a known slot; nothing for status events, reads and anything
// ignored.
std::optional<PacketRecord> decode_sensor_packet(SensorState& state, const Json& event, std::int64_t now_ms);

}  // namespace torvi::sensors
