// The smart-trainer codec: ANT+ FE-C data pages carried in complete 13-byte
// ANT messages over the BLE serial service.
//
// `encode_fec_command` turns a trainer order into the exact message written to
// the trainer's control characteristic; `decode_fec_message` turns a notified
// message into speed, power and cadence, or says why it is not usable. Both are
// pure and work on fixed 13-byte arrays without allocating. Out-of-range orders
// are clamped rather than refused, and malformed notifications are values
// (`fec::Invalid`) that callers drop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace torvi::sensors {

// ERG mode: hold this power.
struct TargetPower {
  std::uint16_t watts = 0;
};
// Slope mode: simulate this road grade.
struct TrackResistance {
  double grade_pct = 0.0;
};
// Basic resistance back to 0 %.
struct ReleaseResistance {};

using TrainerCommand = std::variant<TargetPower, TrackResistance, ReleaseResistance>;

// The text used in trainer-write log events: "TargetPower(250)",
// "TrackResistance(3.0)", "TrackResistance(1e-5)", "ReleaseResistance".
std::string trainer_command_text(const TrainerCommand& command);

inline constexpr std::size_t fec_message_size = 13;
using FecFrame = std::array<std::uint8_t, fec_message_size>;

// The largest power ever sent; the 0.25 W field then stays within 16 000.
inline constexpr std::uint16_t fec_max_target_watts = 4000;

FecFrame encode_fec_command(const TrainerCommand& command);

namespace fec {

// General FE data (page 0x10).
struct Speed {
  std::optional<double> speed_kmh;  // one decimal; absent when the trainer reports 0xFFFF
  bool operator==(const Speed&) const = default;
};

// Specific trainer data (page 0x19).
struct PowerCadence {
  std::optional<std::uint16_t> power_w;     // 12 bits on the wire; 0xFFF = absent
  std::optional<std::uint8_t> cadence_rpm;  // 0xFF = absent
  bool operator==(const PowerCadence&) const = default;
};

enum class InvalidReason : std::uint8_t {
  BadFrame,     // not 13 bytes, or not starting A4 09
  BadChecksum,  // XOR of all 13 bytes is not 0
  OtherPage,    // a page this program does not use
};

struct Invalid {
  InvalidReason reason = InvalidReason::BadFrame;
  std::uint8_t page = 0;  // set for OtherPage only
  bool operator==(const Invalid&) const = default;
};

}  // namespace fec

using FecMessage = std::variant<fec::Speed, fec::PowerCadence, fec::Invalid>;

FecMessage decode_fec_message(std::span<const std::uint8_t> bytes);

}  // namespace torvi::sensors
