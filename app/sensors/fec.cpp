/*
 * Translates trainer orders into 13-byte ANT messages and notified messages back into readings.
 * Encoding lets the kind of order pick the page, scales the value to wire units and passes the
 * bytes to one frame builder, which adds the checksum. Decoding tests the frame, then the
 * checksum, then the page, so fields are read only from a message that passed the first two.
 * Nothing is kept between calls.
 */
#include "app/sensors/fec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace torvi::sensors {
namespace {

constexpr std::uint8_t ant_sync = 0xA4;
constexpr std::uint8_t ant_length = 0x09;
constexpr std::uint8_t ant_acknowledged_data = 0x4F;
constexpr std::uint8_t ant_channel = 0x05;

constexpr std::uint8_t page_basic_resistance = 0x30;
constexpr std::uint8_t page_target_power = 0x31;
constexpr std::uint8_t page_track_resistance = 0x33;
constexpr std::uint8_t page_general_fe = 0x10;
constexpr std::uint8_t page_trainer_data = 0x19;

// The last three parameters are named by their index in the frame. Bytes 5 to 8 stay 0xFF on every
// page sent from here.
FecFrame frame_for_page(std::uint8_t page, std::uint8_t b9, std::uint8_t b10, std::uint8_t b11) {
  FecFrame f{ant_sync, ant_length, ant_acknowledged_data, ant_channel, page, 0xFF, 0xFF, 0xFF, 0xFF, b9, b10,
             b11,      0};
  std::uint8_t checksum = 0;
  // XOR of the first 12 bytes goes into the last, so XOR over all 13 gives 0, the very test the
  // decoder applies.
  for (std::size_t i = 0; i < 12; ++i) checksum ^= f[i];
  f[12] = checksum;
  return f;
}

// Grade in 0.01 % steps offset by +200 %: 0 ... 40 000, halves toward +inf.
std::uint16_t grade_value(double grade_pct) {
  // NaN would pass through the clamp, and converting it to an integer is undefined, so it is sent
  // as a level road.
  if (std::isnan(grade_pct)) return 20000;
  const double g = std::clamp(grade_pct, -200.0, 200.0);
  // The floor keeps negative grades right: -1.5 gives -149.5, floored to -150 and sent as 19850,
  // where truncation would give -149.
  return static_cast<std::uint16_t>(static_cast<long>(std::floor(g * 100.0 + 0.5)) + 20000);
}

// Shortest round-trip text of a grade, always with a fractional part, switching
// to exponent form ("1e-5", "1.5e16") for tiny and huge magnitudes.
std::string grade_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buffer[128];
  const double magnitude = std::fabs(x);
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(r.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string out(text.substr(0, e));
    int exponent = 0;
    // from_chars rejects a leading '+', so it is stepped over. Reading the exponent as a number
    // and printing it again drops padding zeros: "1e-05" becomes "1e-5".
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  std::string out(buffer, r.ptr);
  // Shortest fixed form writes a whole number without a point, so "3" becomes "3.0" here.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Joins several lambdas into one callable for std::visit. A new command kind without its own
// lambda then fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string trainer_command_text(const TrainerCommand& command) {
  return std::visit(
      Overloaded{
          [](const TargetPower& c) { return "TargetPower(" + std::to_string(c.watts) + ")"; },
          [](const TrackResistance& c) { return "TrackResistance(" + grade_text(c.grade_pct) + ")"; },
          [](const ReleaseResistance&) { return std::string("ReleaseResistance"); },
      },
      command);
}

FecFrame encode_fec_command(const TrainerCommand& command) {
  return std::visit(
      Overloaded{
          [](const TargetPower& c) {
            // Clamping comes before scaling so that the product fits 16 bits. 250 W becomes 1000,
            // or 0x03E8, sent as E8 then 03.
            const auto value = static_cast<std::uint16_t>(std::min(c.watts, fec_max_target_watts) * 4U);
            return frame_for_page(page_target_power, 0xFF, static_cast<std::uint8_t>(value & 0xFF),
                                  static_cast<std::uint8_t>(value >> 8));
          },
          [](const TrackResistance& c) {
            const std::uint16_t value = grade_value(c.grade_pct);
            // The grade sits one byte earlier than the target power does: 3.0 % is 20300, or
            // 0x4F4C, sent as 4C then 4F.
            return frame_for_page(page_track_resistance, static_cast<std::uint8_t>(value & 0xFF),
                                  static_cast<std::uint8_t>(value >> 8), 0xFF);
          },
          [](const ReleaseResistance&) { return frame_for_page(page_basic_resistance, 0xFF, 0xFF, 0x00); },
      },
      command);
}

FecMessage decode_fec_message(std::span<const std::uint8_t> bytes) {
  // The size test must stay first, since it keeps the two index reads off an empty or short span.
  if (bytes.size() != fec_message_size || bytes[0] != ant_sync || bytes[1] != ant_length) {
    return fec::Invalid{fec::InvalidReason::BadFrame};
  }
  std::uint8_t sum = 0;
  for (const std::uint8_t b : bytes) sum ^= b;
  if (sum != 0) return fec::Invalid{fec::InvalidReason::BadChecksum};

  const std::uint8_t page = bytes[4];
  if (page == page_general_fe) {
    const unsigned raw = bytes[8] | (bytes[9] << 8);  // 0.001 m/s
    if (raw == 0xFFFF) return fec::Speed{};
    // One decimal of km/h; the products are taken in this order on purpose.
    return fec::Speed{std::round(raw * 0.0036 * 10.0) / 10.0};
  }
  if (page == page_trainer_data) {
    fec::PowerCadence pc;
    // Only the low four bits of byte 10 belong to the power: 2C and 01 give 0x12C, 300 W. Power
    // and cadence can each be absent without affecting the other.
    const unsigned power = bytes[9] | ((bytes[10] & 0x0FU) << 8);
    if (power != 0xFFF) pc.power_w = static_cast<std::uint16_t>(power);
    if (bytes[6] != 0xFF) pc.cadence_rpm = bytes[6];
    return pc;
  }
  return fec::Invalid{fec::InvalidReason::OtherPage, page};
}

}  // namespace torvi::sensors
