// Parsers of the standard Bluetooth SIG measurement characteristics (heart
// rate, indoor bike data, cycling power measurement and vector, speed and
// cadence), the short form every UUID comparison uses, and the RR filter.
//
// Every parser is a pure function from the notified payload to its record or a
// refusal; it keeps no state and never logs. Multi-byte fields are
// little-endian and present only when their flag bit is set; the remaining
// length is checked before every field, so no input can read out of bounds.
// A refused packet yields no partial record. Bytes after the last announced
// field are ignored. This header also builds with clang for the fuzzers, so it
// uses std::variant rather than std::expected.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvi::sensors {

// Why a payload was refused. Callers treat both alike; the kind helps tests.
enum class GattError : std::uint8_t {
  truncated,         // fewer bytes than the flags announce
  odd_array_length,  // an array field with an odd number of bytes
};

template <typename T>
using GattResult = std::variant<T, GattError>;

// The record of a result, or nullptr when the payload was refused.
template <typename T>
const T* parsed(const GattResult<T>& result) {
  return std::get_if<T>(&result);
}
template <typename T>
const T* parsed(const GattResult<T>&& result) = delete;  // would dangle

// Heart Rate Measurement (2A37).
struct HeartRateMeasurement {
  std::uint8_t flags = 0;
  std::uint16_t heart_rate = 0;                     // beats per minute
  std::optional<bool> sensor_contact;               // absent: contact not supported
  std::optional<std::uint16_t> energy_expended;     // kJ
  std::optional<std::vector<double>> rr_intervals;  // ms (raw / 1024 s); absent without the flag
};

// Fitness Machine Indoor Bike Data (2AD2).
struct IndoorBikeData {
  std::optional<double> speed_kmh;    // raw / 100; present when the "more data" bit is clear
  std::optional<double> cadence_rpm;  // raw * 0.5
  std::optional<std::int16_t> power_w;
};

template <typename T>
struct MaxMin {
  T maximum{};
  T minimum{};
  bool operator==(const MaxMin&) const = default;
};

// Cycling Power Measurement (2A63).
struct CyclingPowerMeasurement {
  std::uint16_t flags = 0;
  std::int16_t power_w = 0;
  std::optional<double> pedal_balance_pct;      // raw * 0.5; absent when raw > 200 (over 100 %)
  std::optional<bool> balance_reference_left;   // absent without a balance field
  std::optional<double> accumulated_torque_nm;  // raw / 32
  std::optional<bool> torque_source_crank;      // absent without a torque field
  std::optional<std::uint32_t> wheel_revolutions;
  std::optional<std::uint16_t> wheel_event_time;  // raw units
  std::optional<std::uint16_t> crank_revolutions;
  std::optional<std::uint16_t> crank_event_time;        // 1/1024 s
  std::optional<MaxMin<std::int16_t>> extreme_forces;   // newtons
  std::optional<MaxMin<double>> extreme_torques_nm;     // raw / 32
  std::optional<MaxMin<std::uint16_t>> extreme_angles;  // 12-bit degrees
  std::optional<std::uint16_t> top_dead_spot_angle;     // degrees
  std::optional<std::uint16_t> bottom_dead_spot_angle;  // degrees
  std::optional<std::uint16_t> accumulated_energy_kj;
  bool offset_compensation = false;
};

enum class VectorDirection : std::uint8_t { Unknown, Tangential, Radial, Lateral };

// The magnitude array of a power vector: torques win when both bits are set.
struct VectorTorques {
  std::vector<double> values_nm;  // raw / 32
};
struct VectorForces {
  std::vector<std::int16_t> values_n;
};
using VectorMagnitudes = std::variant<std::monostate, VectorForces, VectorTorques>;

// Cycling Power Vector (2A64).
struct CyclingPowerVector {
  std::uint8_t flags = 0;
  std::optional<std::uint16_t> crank_revolutions;
  std::optional<std::uint16_t> crank_event_time;   // 1/1024 s
  std::optional<std::uint16_t> first_crank_angle;  // degrees
  VectorMagnitudes magnitudes;                     // monostate: no array
  VectorDirection direction = VectorDirection::Unknown;
};

// CSC Measurement (2A5B).
struct CscMeasurement {
  std::uint8_t flags = 0;
  std::optional<std::uint32_t> wheel_revolutions;
  std::optional<std::uint16_t> wheel_event_time;  // 1/1024 s
  std::optional<std::uint16_t> crank_revolutions;
  std::optional<std::uint16_t> crank_event_time;  // 1/1024 s
};

// Reduces a UUID text to the form every comparison uses: a 36-character
// Bluetooth base UUID becomes its four hexadecimal digits, anything else stays
// whole; the result is ASCII lower-case either way.
std::string short_gatt_uuid(std::string_view uuid);

GattResult<HeartRateMeasurement> parse_heart_rate_measurement(std::span<const std::uint8_t> payload);
GattResult<IndoorBikeData> parse_indoor_bike_data(std::span<const std::uint8_t> payload);
GattResult<CyclingPowerMeasurement> parse_cycling_power_measurement(std::span<const std::uint8_t> payload);
GattResult<CyclingPowerVector> parse_cycling_power_vector(std::span<const std::uint8_t> payload);
GattResult<CscMeasurement> parse_csc_measurement(std::span<const std::uint8_t> payload);

// Keeps, in order, the RR intervals within 280 ... 2000 ms (NaN dropped), each
// rounded half up to 0.1 ms. Reuses the input's storage.
std::vector<double> filter_rr_intervals(std::vector<double> intervals_ms);

}  // namespace torvi::sensors
