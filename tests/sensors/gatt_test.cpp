/*
 * Feeds hand-built Bluetooth payloads to the parsers for heart rate, indoor bike, cycling power,
 * power vector and speed/cadence data, and checks UUID shortening and the RR interval filter. A
 * parser reads a flags field, then walks the optional fields those flags announce, and returns a
 * GattResult holding either a record or a GattError. Most checks pass that result through ok(),
 * which gives an optional record; those that care about the reason inspect the GattError itself.
 * Multi-byte fields are little-endian, and a field cut short refuses the whole packet instead of
 * giving a partial record.
 */
#include "app/sensors/gatt.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace torvi::sensors {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the record out of the result, because callers pass a temporary that is gone at the end of
// the statement; keeping the pointer from parsed() would leave it dangling. The error code is lost
// here, so a check on the reason has to look at the GattResult directly.
template <typename T>
std::optional<T> ok(const GattResult<T>& result) {
  if (const T* record = parsed(result)) return *record;
  return std::nullopt;
}

TEST(ShortGattUuid, ReducesBaseFormsAndLowerCasesTheRest) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  };
  // Shortening needs 36 characters, a leading 0000, four hex digits and the base suffix; missing
  // any one of these leaves the full string, still lower-cased. The 10002a37 row matters because
  // cutting it to 2a37 would make it collide with the heart rate measurement.
  const Case cases[] = {
      {"upper-case base form of heart rate measurement", "00002A37-0000-1000-8000-00805F9B34FB", "2a37"},
      {"lower-case base form of the heart rate service", "0000180d-0000-1000-8000-00805f9b34fb", "180d"},
      {"non-hex digits stay whole, lower-cased", "00002G37-0000-1000-8000-00805F9B34FB",
       "00002g37-0000-1000-8000-00805f9b34fb"},
      {"35 characters never shortened", "00002a37-0000-1000-8000-00805f9b34f",
       "00002a37-0000-1000-8000-00805f9b34f"},
      {"37 characters never shortened", "00002a37-0000-1000-8000-00805f9b34fbb",
       "00002a37-0000-1000-8000-00805f9b34fbb"},
      {"not starting 0000", "10002a37-0000-1000-8000-00805f9b34fb", "10002a37-0000-1000-8000-00805f9b34fb"},
      {"upper-case short battery level", "2A19", "2a19"},
      {"vendor UUID keeps its full form", "6E40FEC2-B5A3-F393-E0A9-E50E24DCCA9E",
       "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(short_gatt_uuid(c.input), c.expected);
  }
}

TEST(HeartRateMeasurementParser, DecodesTheNamedVectors) {
  {
    // Flag bit 4 announces RR intervals, sent in 1/1024 s and returned in milliseconds: 0x0400 is
    // 1024, hence 1000.0. With the contact bits clear the contact is absent, not false.
    const auto r = parse_heart_rate_measurement(Bytes{0x10, 0x48, 0x00, 0x04});
    const auto m = ok(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->heart_rate, 72);
    EXPECT_FALSE(m->sensor_contact.has_value());
    EXPECT_FALSE(m->energy_expended.has_value());
    ASSERT_TRUE(m->rr_intervals.has_value());
    EXPECT_EQ(*m->rr_intervals, std::vector<double>{1000.0});
  }
  {
    const auto m = ok(parse_heart_rate_measurement(Bytes{0x00, 0x48}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->heart_rate, 72);
    EXPECT_FALSE(m->rr_intervals.has_value());
  }
  {
    // Contact takes two bits: bit 2 says the sensor can report it and bit 1 says skin contact is
    // detected. So 0x06 is true, 0x04 below is false, and neither bit gives no value.
    const auto r = parse_heart_rate_measurement(Bytes{0x06, 0x48});
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(ok(r)->sensor_contact, std::optional<bool>(true));
  }
  {
    const auto r = parse_heart_rate_measurement(Bytes{0x04, 0x48});
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(ok(r)->sensor_contact, std::optional<bool>(false));
  }
  {
    // 16-bit rate, energy and two RR intervals (512 and 1024 in 1/1024 s).
    const auto r = parse_heart_rate_measurement(Bytes{0x19, 0x2C, 0x01, 0x10, 0x00, 0x00, 0x02, 0x00, 0x04});
    const auto m = ok(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->heart_rate, 300);
    EXPECT_EQ(m->energy_expended, std::optional<std::uint16_t>(16));
    EXPECT_EQ(*m->rr_intervals, (std::vector<double>{500.0, 1000.0}));
  }
  {
    // The RR flag with nothing after it gives an empty list, not an absent one.
    const auto m = ok(parse_heart_rate_measurement(Bytes{0x10, 0x48}));
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->rr_intervals.has_value());
    EXPECT_TRUE(m->rr_intervals->empty());
  }
}

TEST(HeartRateMeasurementParser, RefusesShortPackets) {
  struct Case {
    const char* name;
    Bytes bytes;
    GattError error;
  };
  // A missing fixed field is truncated, while a leftover single byte in the RR list is
  // odd_array_length, so the two kinds of short packet stay distinguishable.
  const Case cases[] = {
      {"empty", {}, GattError::truncated},
      {"flags only", {0x00}, GattError::truncated},
      {"one RR byte", {0x10, 0x48, 0x00}, GattError::odd_array_length},
      {"16-bit rate needs three bytes", {0x01, 0x48}, GattError::truncated},
      {"energy needs two bytes", {0x08, 0x48, 0x01}, GattError::truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_heart_rate_measurement(c.bytes);
    ASSERT_TRUE(std::holds_alternative<GattError>(r));
    EXPECT_EQ(std::get<GattError>(r), c.error);
  }
}

TEST(IndoorBikeDataParser, DecodesSpeedCadenceAndPower) {
  // Flags 0x0044 announce cadence (bit 2) and power (bit 6). Speed has no bit of its own: it is
  // present while bit 0 is clear. Units are 0.01 km/h and half rpm, so 0x03E8 = 1000 is 10.0 and
  // 0x00B4 = 180 is 90.0.
  const auto d = ok(parse_indoor_bike_data(Bytes{0x44, 0x00, 0xE8, 0x03, 0xB4, 0x00, 0xFA, 0x00}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->speed_kmh, std::optional<double>(10.0));
  EXPECT_EQ(d->cadence_rpm, std::optional<double>(90.0));
  EXPECT_EQ(d->power_w, std::optional<std::int16_t>(250));

  // 0xFF38 is 65336 unsigned; read as a signed 16-bit value it is -200.
  const auto negative = ok(parse_indoor_bike_data(Bytes{0x44, 0x00, 0xE8, 0x03, 0xB4, 0x00, 0x38, 0xFF}));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->power_w, std::optional<std::int16_t>(-200));

  const auto no_speed = ok(parse_indoor_bike_data(Bytes{0x01, 0x00}));
  ASSERT_TRUE(no_speed);
  EXPECT_FALSE(no_speed->speed_kmh.has_value());
  EXPECT_FALSE(no_speed->power_w.has_value());
}

TEST(IndoorBikeDataParser, StepsOverSkippedFieldsByTheirWidths) {
  // Flags: average speed (2), total distance (3), power, expended energy (5),
  // heart rate (1), elapsed (2), remaining (2, must be present).
  const std::uint16_t flags = (1 << 1) | (1 << 4) | (1 << 6) | (1 << 8) | (1 << 9) | (1 << 11) | (1 << 12);
  Bytes bytes{static_cast<std::uint8_t>(flags & 0xFF), static_cast<std::uint8_t>(flags >> 8)};
  bytes.insert(bytes.end(), {0x10, 0x27});                    // speed 100.00
  bytes.insert(bytes.end(), {0xAA, 0xAA});                    // average speed
  bytes.insert(bytes.end(), {0xBB, 0xBB, 0xBB});              // distance
  // The filler bytes before this make a wrong width visible. If the distance were stepped over as
  // two bytes instead of three, the power would be read from BB 2C and come out as 11451 instead
  // of 300.
  bytes.insert(bytes.end(), {0x2C, 0x01});                    // power 300
  bytes.insert(bytes.end(), {0xCC, 0xCC, 0xCC, 0xCC, 0xCC});  // energy
  bytes.insert(bytes.end(), {0xDD});                          // heart rate
  bytes.insert(bytes.end(), {0xEE, 0xEE});                    // elapsed
  bytes.insert(bytes.end(), {0xFF, 0xFF});                    // remaining
  const auto d = ok(parse_indoor_bike_data(bytes));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->speed_kmh, std::optional<double>(100.0));
  EXPECT_EQ(d->power_w, std::optional<std::int16_t>(300));

  // Remaining time has no counterpart in the checks above, yet its bytes still have to be there
  // when its flag is set. The two packets after this one stop inside the flags and inside the
  // speed.
  bytes.pop_back();  // remaining time now one byte short
  EXPECT_FALSE(ok(parse_indoor_bike_data(bytes)));
  EXPECT_FALSE(ok(parse_indoor_bike_data(Bytes{0x44})));
  EXPECT_FALSE(ok(parse_indoor_bike_data(Bytes{0x00, 0x00, 0xE8})));
}

TEST(CyclingPowerMeasurementParser, BalanceAboveHundredPercentIsDroppedButConsumed) {
  // Balance flag with reference left, balance 0xFF, then energy (bit 11) = 7 kJ.
  const auto r = parse_cycling_power_measurement(Bytes{0x03, 0x08, 0xC8, 0x00, 0xFF, 0x07, 0x00});
  const auto m = ok(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->power_w, 200);
  EXPECT_FALSE(m->pedal_balance_pct.has_value());
  EXPECT_EQ(m->balance_reference_left, std::optional<bool>(true));
  EXPECT_EQ(m->accumulated_energy_kj, std::optional<std::uint16_t>(7));

  // Once a balance is present, a clear reference bit gives false and not an absent value.
  const auto half = ok(parse_cycling_power_measurement(Bytes{0x01, 0x00, 0xC8, 0x00, 0x64}));
  ASSERT_TRUE(half);
  EXPECT_EQ(half->pedal_balance_pct, std::optional<double>(50.0));
  EXPECT_EQ(half->balance_reference_left, std::optional<bool>(false));
}

TEST(CyclingPowerMeasurementParser, ReadsEveryOptionalFieldInOrder) {
  const std::uint16_t flags = 0x1FFD;  // every field but the reference bit, plus offset compensation
  // The fields follow in the order of their flag bits. Bits 3 and 12, the torque source and offset
  // compensation, add no bytes, which makes 34 bytes in total. Pairs are sent maximum first.
  const Bytes bytes{
      static_cast<std::uint8_t>(flags & 0xFF),
      static_cast<std::uint8_t>(flags >> 8),
      0x38,
      0xFF,  // power -200
      0x64,  // balance 50 %
      0x40,
      0x00,  // torque 64/32 = 2.0
      0x01,
      0x00,
      0x01,
      0x00,
      0x00,
      0x08,  // wheel 65537 revs, time 2048
      0x0A,
      0x00,
      0x00,
      0x18,  // crank 10 revs, time 6144
      0xE8,
      0x03,
      0x18,
      0xFC,  // forces 1000, -1000
      0x40,
      0x00,
      0xC0,
      0xFF,  // torques 2.0, -2.0
      0x68,
      0x51,
      0x14,  // angles 360, 325
      0x5A,
      0x00,  // top dead spot 90
      0x0E,
      0x01,  // bottom dead spot 270
      0x2A,
      0x00,  // energy 42 kJ
  };
  const auto m = ok(parse_cycling_power_measurement(bytes));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, flags);
  EXPECT_EQ(m->power_w, -200);
  EXPECT_EQ(m->pedal_balance_pct, std::optional<double>(50.0));
  EXPECT_EQ(m->accumulated_torque_nm, std::optional<double>(2.0));
  EXPECT_EQ(m->torque_source_crank, std::optional<bool>(true));
  EXPECT_EQ(m->wheel_revolutions, std::optional<std::uint32_t>(65537));
  EXPECT_EQ(m->wheel_event_time, std::optional<std::uint16_t>(2048));
  EXPECT_EQ(m->crank_revolutions, std::optional<std::uint16_t>(10));
  EXPECT_EQ(m->crank_event_time, std::optional<std::uint16_t>(6144));
  EXPECT_EQ(m->extreme_forces, (MaxMin<std::int16_t>{1000, -1000}));
  EXPECT_EQ(m->extreme_torques_nm, (MaxMin<double>{2.0, -2.0}));
  // Two 12-bit angles share three bytes. From 68 51 14, the maximum takes 0x68 and the low nibble
  // of 0x51, 0x168 = 360; the minimum takes the high nibble of 0x51 and 0x14, 0x145 = 325.
  EXPECT_EQ(m->extreme_angles, (MaxMin<std::uint16_t>{360, 325}));
  EXPECT_EQ(m->top_dead_spot_angle, std::optional<std::uint16_t>(90));
  EXPECT_EQ(m->bottom_dead_spot_angle, std::optional<std::uint16_t>(270));
  EXPECT_EQ(m->accumulated_energy_kj, std::optional<std::uint16_t>(42));
  EXPECT_TRUE(m->offset_compensation);

  // Cutting any byte off the end refuses the whole packet.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ok(parse_cycling_power_measurement(std::span(bytes).first(n))));
  }
}

TEST(CyclingPowerVectorParser, ChoosesTheMagnitudeArrayByFlags) {
  {
    // 0x0C sets both the force bit and the torque bit; torque wins, and its values are in 1/32 Nm,
    // so 0xFFC0 = -64 gives -2.0.
    const auto v = ok(parse_cycling_power_vector(Bytes{0x0C, 0x40, 0x00, 0xC0, 0xFF}));
    ASSERT_TRUE(v);
    const auto* t = std::get_if<VectorTorques>(&v->magnitudes);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->values_nm, (std::vector<double>{2.0, -2.0}));
  }
  {
    const auto r = parse_cycling_power_vector(Bytes{0x04, 0x01, 0x02, 0x03});
    ASSERT_TRUE(std::holds_alternative<GattError>(r));
    EXPECT_EQ(std::get<GattError>(r), GattError::odd_array_length);
  }
  {
    // An announced array with no bytes is an empty force list, which differs from the monostate
    // that stands for no array flag at all.
    const auto v = ok(parse_cycling_power_vector(Bytes{0x04}));
    ASSERT_TRUE(v);
    const auto* f = std::get_if<VectorForces>(&v->magnitudes);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->values_n.empty());
  }
  {
    // Crank data, first angle, no array (trailing bytes ignored), lateral.
    const auto v = ok(parse_cycling_power_vector(Bytes{0x33, 0x0A, 0x00, 0x00, 0x18, 0x5A, 0x00, 0x99}));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->crank_revolutions, std::optional<std::uint16_t>(10));
    EXPECT_EQ(v->crank_event_time, std::optional<std::uint16_t>(6144));
    EXPECT_EQ(v->first_crank_angle, std::optional<std::uint16_t>(90));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(v->magnitudes));
    EXPECT_EQ(v->direction, VectorDirection::Lateral);
  }
  EXPECT_FALSE(ok(parse_cycling_power_vector(Bytes{})));
  EXPECT_FALSE(ok(parse_cycling_power_vector(Bytes{0x01, 0x0A, 0x00, 0x00})));
}

TEST(CscMeasurementParser, ReadsWheelAndCrankAndRefusesShortFields) {
  // The wheel block is a 32-bit count and a 16-bit time, six bytes, and comes before the four-byte
  // crank block, so a full packet with its flags byte has eleven.
  const auto m =
      ok(parse_csc_measurement(Bytes{0x03, 0x06, 0x00, 0x00, 0x00, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x18}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->wheel_revolutions, std::optional<std::uint32_t>(6));
  EXPECT_EQ(m->wheel_event_time, std::optional<std::uint16_t>(1024));
  EXPECT_EQ(m->crank_revolutions, std::optional<std::uint16_t>(10));
  EXPECT_EQ(m->crank_event_time, std::optional<std::uint16_t>(6144));

  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case refused[] = {
      {"empty", {}},
      {"wheel needs seven bytes", {0x01, 0x06, 0x00, 0x00, 0x00, 0x00}},
      {"crank needs four bytes after the wheel",
       {0x03, 0x06, 0x00, 0x00, 0x00, 0x00, 0x04, 0x0A, 0x00, 0x00}},
      {"crank alone needs five bytes", {0x02, 0x0A, 0x00, 0x00}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ok(parse_csc_measurement(c.bytes)));
  }
}

TEST(FilterRrIntervals, KeepsBoundsAndRoundsHalfUpToTenths) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limits 280 and 2000 are inclusive and apply before rounding: 2000.01 is dropped although
  // it would round to 2000.0. 500.25 is exact in binary, so it is a true half and must go up to
  // 500.3. NaN is dropped as well.
  EXPECT_EQ(filter_rr_intervals({279.9, 280, 812.34, 812.36, 500.25, 2000, 2000.01, nan}),
            (std::vector<double>{280.0, 812.3, 812.4, 500.3, 2000.0}));
  EXPECT_TRUE(filter_rr_intervals({250.0}).empty());
}

}  // namespace
}  // namespace torvi::sensors
