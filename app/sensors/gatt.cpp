/*
 * Decodes notified sensor payloads into records, and also shortens UUID texts and filters RR
 * intervals. Each parser walks its payload once, front to back, through a Reader: the flags come
 * first and decide which fields follow. Field order is therefore part of the format, and a field
 * that is not wanted must still be stepped over or everything after it shifts. A failed length
 * check returns an error at once and the half-filled record is dropped.
 */
#include "app/sensors/gatt.hpp"

#include <cmath>

#include "app/support/ascii.hpp"
#include "app/support/number_text.hpp"

namespace torvi::sensors {
namespace {

// A read position over the payload. Every read is preceded by a length check
// in the parser (`has`), so the accessors themselves never look past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Relies on the position never passing the end; otherwise the unsigned subtraction would wrap
  // and every later length check would succeed.
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool has(std::size_t n) const { return remaining() >= n; }

  std::uint8_t u8() { return bytes_[pos_++]; }
  // Low byte first: 2C 01 reads as 0x012C, 300. The caller must have checked for two bytes.
  std::uint16_t u16() {
    const auto v = static_cast<std::uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  // Reinterprets the same 16 bits as two's complement, so 0xFFF6 reads as -10.
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::uint32_t u32() {
    // The halves are read in separate statements because the operands of a single '|' expression
    // could be evaluated in either order, swapping them.
    const std::uint32_t lo = u16();
    const std::uint32_t hi = u16();
    return lo | (hi << 16);
  }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

constexpr bool bit(unsigned flags, unsigned n) { return ((flags >> n) & 1U) != 0; }

}  // namespace

std::string short_gatt_uuid(std::string_view uuid) {
  constexpr std::string_view base_suffix = "-0000-1000-8000-00805f9b34fb";
  std::string_view kept = uuid;
  // The length test comes first so that the fixed indexes are valid.
  // "0000180D-0000-1000-8000-00805F9B34FB" becomes "180d", while a UUID with other leading digits
  // or another suffix stays whole and cannot be mistaken for a short one.
  if (uuid.size() == 36 && uuid.substr(0, 4) == "0000" && is_hex_digit(uuid[4]) && is_hex_digit(uuid[5]) &&
      is_hex_digit(uuid[6]) && is_hex_digit(uuid[7]) &&
      equals_ignoring_ascii_case(uuid.substr(8), base_suffix)) {
    kept = uuid.substr(4, 4);
  }
  return ascii_lowercase(kept);
}

GattResult<HeartRateMeasurement> parse_heart_rate_measurement(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  if (!r.has(1)) return GattError::truncated;
  HeartRateMeasurement m;
  m.flags = r.u8();
  // Bit 0 selects the width of the heart rate, not its presence: two bytes when set, one when
  // clear.
  if (bit(m.flags, 0)) {
    if (!r.has(2)) return GattError::truncated;
    m.heart_rate = r.u16();
  } else {
    if (!r.has(1)) return GattError::truncated;
    m.heart_rate = r.u8();
  }
  // Bit 1 means something only when bit 2 is set, so a contact bit on its own leaves the field
  // absent.
  if (bit(m.flags, 2)) m.sensor_contact = bit(m.flags, 1);
  if (bit(m.flags, 3)) {
    if (!r.has(2)) return GattError::truncated;
    m.energy_expended = r.u16();
  }
  if (bit(m.flags, 4)) {
    // The intervals take up the whole rest of the payload, so an even length is the only check
    // needed. With the flag set and no bytes left, the result is an empty list, not an absent one.
    if (r.remaining() % 2 != 0) return GattError::odd_array_length;
    std::vector<double> rr;
    // Each raw step is 1/1024 s, so a raw 768 becomes 750 ms.
    rr.reserve(r.remaining() / 2);
    while (r.has(2)) rr.push_back(static_cast<double>(r.u16()) * 1000.0 / 1024.0);
    m.rr_intervals = std::move(rr);
  }
  return m;
}

GattResult<IndoorBikeData> parse_indoor_bike_data(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  if (!r.has(2)) return GattError::truncated;
  const std::uint16_t flags = r.u16();
  IndoorBikeData d;
  // Widths of the fields that are stepped over, by flag bit.
  auto step = [&](unsigned flag_bit, std::size_t width) {
    // An absent field counts as success, so false can only mean that the payload ended too early.
    if (!bit(flags, flag_bit)) return true;
    if (!r.has(width)) return false;
    r.skip(width);
    return true;
  };
  // This bit works the other way round from the rest: speed is there when it is clear.
  if (!bit(flags, 0)) {  // "more data" clear: instantaneous speed present
    if (!r.has(2)) return GattError::truncated;
    d.speed_kmh = static_cast<double>(r.u16()) / 100.0;
  }
  if (!step(1, 2)) return GattError::truncated;  // average speed
  if (bit(flags, 2)) {
    if (!r.has(2)) return GattError::truncated;
    d.cadence_rpm = static_cast<double>(r.u16()) * 0.5;
  }
  if (!step(3, 2)) return GattError::truncated;  // average cadence
  if (!step(4, 3)) return GattError::truncated;  // total distance
  if (!step(5, 2)) return GattError::truncated;  // resistance level
  if (bit(flags, 6)) {
    if (!r.has(2)) return GattError::truncated;
    d.power_w = r.i16();
  }
  if (!step(7, 2)) return GattError::truncated;   // average power
  if (!step(8, 5)) return GattError::truncated;   // expended energy
  if (!step(9, 1)) return GattError::truncated;   // heart rate
  if (!step(10, 1)) return GattError::truncated;  // metabolic equivalent
  if (!step(11, 2)) return GattError::truncated;  // elapsed time
  if (!step(12, 2)) return GattError::truncated;  // remaining time
  return d;
}

// Flags and power are mandatory, hence the single check for four bytes. The optional fields follow
// in ascending order of their flag bits.
GattResult<CyclingPowerMeasurement> parse_cycling_power_measurement(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  if (!r.has(4)) return GattError::truncated;
  CyclingPowerMeasurement m;
  m.flags = r.u16();
  m.power_w = r.i16();
  const unsigned f = m.flags;
  if (bit(f, 0)) {
    if (!r.has(1)) return GattError::truncated;
    const std::uint8_t raw = r.u8();
    // A raw 101 is 50.5 %. A value above 200 leaves the percentage empty, but its byte has been
    // consumed and the reference side is still recorded.
    if (raw <= 200) m.pedal_balance_pct = raw * 0.5;
    m.balance_reference_left = bit(f, 1);
  }
  if (bit(f, 2)) {
    if (!r.has(2)) return GattError::truncated;
    m.accumulated_torque_nm = r.u16() / 32.0;
    // Bit 3, like bit 1 above, only qualifies the field before it and has no bytes of its own.
    m.torque_source_crank = bit(f, 3);
  }
  if (bit(f, 4)) {
    if (!r.has(6)) return GattError::truncated;
    m.wheel_revolutions = r.u32();
    m.wheel_event_time = r.u16();
  }
  if (bit(f, 5)) {
    if (!r.has(4)) return GattError::truncated;
    m.crank_revolutions = r.u16();
    m.crank_event_time = r.u16();
  }
  if (bit(f, 6)) {
    if (!r.has(4)) return GattError::truncated;
    const std::int16_t max = r.i16();
    const std::int16_t min = r.i16();
    m.extreme_forces = MaxMin<std::int16_t>{max, min};
  }
  if (bit(f, 7)) {
    if (!r.has(4)) return GattError::truncated;
    const double max = r.i16() / 32.0;
    const double min = r.i16() / 32.0;
    m.extreme_torques_nm = MaxMin<double>{max, min};
  }
  if (bit(f, 8)) {
    if (!r.has(3)) return GattError::truncated;
    // Two 12-bit angles share three bytes, the maximum first. 5A 40 0B gives 0x05A, 90 degrees,
    // and 0x0B4, 180 degrees; the middle byte supplies the top of one and the bottom of the other.
    const unsigned b0 = r.u8();
    const unsigned b1 = r.u8();
    const unsigned b2 = r.u8();
    m.extreme_angles = MaxMin<std::uint16_t>{static_cast<std::uint16_t>(b0 | ((b1 & 0x0FU) << 8)),
                                             static_cast<std::uint16_t>((b1 >> 4) | (b2 << 4))};
  }
  if (bit(f, 9)) {
    if (!r.has(2)) return GattError::truncated;
    m.top_dead_spot_angle = r.u16();
  }
  if (bit(f, 10)) {
    if (!r.has(2)) return GattError::truncated;
    m.bottom_dead_spot_angle = r.u16();
  }
  if (bit(f, 11)) {
    if (!r.has(2)) return GattError::truncated;
    m.accumulated_energy_kj = r.u16();
  }
  // A bare flag with no field behind it, so there is no length to check.
  m.offset_compensation = bit(f, 12);
  return m;
}

GattResult<CyclingPowerVector> parse_cycling_power_vector(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  if (!r.has(1)) return GattError::truncated;
  CyclingPowerVector v;
  v.flags = r.u8();
  if (bit(v.flags, 0)) {
    if (!r.has(4)) return GattError::truncated;
    v.crank_revolutions = r.u16();
    v.crank_event_time = r.u16();
  }
  if (bit(v.flags, 1)) {
    if (!r.has(2)) return GattError::truncated;
    v.first_crank_angle = r.u16();
  }
  // Either bit announces an array that runs to the end of the payload. Torque is tested first, so
  // with both bits set the bytes are read once, as torques.
  if (bit(v.flags, 3) || bit(v.flags, 2)) {
    if (r.remaining() % 2 != 0) return GattError::odd_array_length;
    const std::size_t count = r.remaining() / 2;
    if (bit(v.flags, 3)) {
      VectorTorques torques;
      torques.values_nm.reserve(count);
      while (r.has(2)) torques.values_nm.push_back(r.i16() / 32.0);
      v.magnitudes = std::move(torques);
    } else {
      VectorForces forces;
      forces.values_n.reserve(count);
      while (r.has(2)) forces.values_n.push_back(r.i16());
      v.magnitudes = std::move(forces);
    }
  }
  // Two bits give 0 to 3, which matches the four enumerators exactly, so the cast cannot produce
  // an unnamed value.
  v.direction = static_cast<VectorDirection>((v.flags >> 4) & 0x03U);
  return v;
}

// Wheel and crank data are independent, and a lone flags byte with neither bit set is accepted as
// a record without counters. The counters are returned raw; no rate is worked out here.
GattResult<CscMeasurement> parse_csc_measurement(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  if (!r.has(1)) return GattError::truncated;
  CscMeasurement m;
  m.flags = r.u8();
  if (bit(m.flags, 0)) {
    if (!r.has(6)) return GattError::truncated;
    m.wheel_revolutions = r.u32();
    m.wheel_event_time = r.u16();
  }
  if (bit(m.flags, 1)) {
    if (!r.has(4)) return GattError::truncated;
    m.crank_revolutions = r.u16();
    m.crank_event_time = r.u16();
  }
  return m;
}

// Compacts in place: the write index never overtakes the element being read, so no unread interval
// is overwritten. The limits apply before rounding, so 279.96 is dropped although it would round
// to 280.0.
std::vector<double> filter_rr_intervals(std::vector<double> intervals_ms) {
  std::size_t kept = 0;
  for (const double v : intervals_ms) {
    // The comparison is false for NaN, which drops it.
    if (v >= 280.0 && v <= 2000.0) intervals_ms[kept++] = round_half_up(v, 10.0);
  }
  intervals_ms.resize(kept);
  return intervals_ms;
}

}  // namespace torvi::sensors
