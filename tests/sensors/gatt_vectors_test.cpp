// The measurement vectors every parser must agree with, byte for byte, as one
// table: each case names its payload and the record it must give, written as a
// short text so records of different kinds fit one table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/sensors/gatt.hpp"
#include "app/support/number_text.hpp"

namespace torvi::sensors {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Prints "-" for an absent value so that it can't be mistaken for 0 or false. bool is tested first
// because std::to_string would accept it and print 1 or 0. Floating values go through
// json_float_text, which keeps the .0, so 90.0 stays distinct from an integer 90.
template <typename T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, bool>)
    return *v ? "true" : "false";
  else if constexpr (std::is_floating_point_v<T>)
    return json_float_text(*v);
  else
    return std::to_string(*v);
}

// An empty list prints as "[]", which keeps it apart from the "-" that describe() prints for an
// absent one.
std::string list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + json_float_text(values[i]);
  return out + "]";
}

std::string describe(const HeartRateMeasurement& m) {
  return "hr=" + std::to_string(m.heart_rate) + " contact=" + opt(m.sensor_contact) +
         " energy=" + opt(m.energy_expended) + " rr=" + (m.rr_intervals ? list(*m.rr_intervals) : "-");
}
std::string describe(const IndoorBikeData& d) {
  return "speed=" + opt(d.speed_kmh) + " cadence=" + opt(d.cadence_rpm) + " power=" + opt(d.power_w);
}
// Shows four of the record's values; a wrong torque, wheel, crank or energy value would not change
// this text, so a vector about those needs the text extended first.
std::string describe(const CyclingPowerMeasurement& m) {
  std::string angles = "-";
  if (m.extreme_angles)
    angles = std::to_string(m.extreme_angles->maximum) + "/" + std::to_string(m.extreme_angles->minimum);
  return "power=" + std::to_string(m.power_w) + " balance=" + opt(m.pedal_balance_pct) +
         " left=" + opt(m.balance_reference_left) + " angles=" + angles;
}
// "none" is the text for a record with neither array, while an array that was announced but empty
// still shows its kind, as in "forces=[]".
std::string describe(const CyclingPowerVector& v) {
  if (const auto* t = std::get_if<VectorTorques>(&v.magnitudes)) return "torques=" + list(t->values_nm);
  if (const auto* f = std::get_if<VectorForces>(&v.magnitudes)) {
    // Forces are whole numbers, so they are copied into doubles to share list() with the torques.
    return "forces=" + list(std::vector<double>(f->values_n.begin(), f->values_n.end()));
  }
  return "none";
}
std::string describe(const CscMeasurement& m) {
  return "wheel=" + opt(m.wheel_revolutions) + "@" + opt(m.wheel_event_time) +
         " crank=" + opt(m.crank_revolutions) + "@" + opt(m.crank_event_time);
}

enum class Kind { heart, bike, power, vector, csc };

// Picks the describe() overload from the record type. A new overload has to be declared above this
// template: argument-dependent lookup searches the records' own namespace but not the unnamed one
// here, so a later declaration would not be found. Any error becomes "refused", so the table can't
// tell a truncated packet from an odd array length.
template <typename T>
std::string outcome(const GattResult<T>& r) {
  if (const T* record = parsed(r)) return describe(*record);
  return "refused";
}

std::string run(Kind kind, const Bytes& bytes) {
  switch (kind) {
    case Kind::heart:
      return outcome(parse_heart_rate_measurement(bytes));
    case Kind::bike:
      return outcome(parse_indoor_bike_data(bytes));
    case Kind::power:
      return outcome(parse_cycling_power_measurement(bytes));
    case Kind::vector:
      return outcome(parse_cycling_power_vector(bytes));
    case Kind::csc:
      return outcome(parse_csc_measurement(bytes));
  }
  // Reached only by a value without a case above. No expected text in the table is empty, so a
  // Kind added without its parser call fails its vector instead of passing unnoticed.
  return "";
}

TEST(GattVectors, EveryNamedVectorDecodesExactly) {
  struct Case {
    const char* name;
    Kind kind;
    Bytes bytes;
    const char* expected;
  };
  // The expected text is compared as a whole, so a value that should be absent needs its "-" too.
  // In the angles row, flags 0x0100 announce no balance, which is why left is "-" there but "true"
  // in the FF row, where the balance is dropped and its reference bit still counts.
  const Case cases[] = {
      {"heart 72 with one RR of 1024/1024 s",
       Kind::heart,
       {0x10, 0x48, 0x00, 0x04},
       "hr=72 contact=- energy=- rr=[1000.0]"},
      {"heart with a single RR byte", Kind::heart, {0x10, 0x48, 0x00}, "refused"},
      {"heart 72 without RR", Kind::heart, {0x00, 0x48}, "hr=72 contact=- energy=- rr=-"},
      {"heart contact detected", Kind::heart, {0x06, 0x48}, "hr=72 contact=true energy=- rr=-"},
      {"heart contact supported, not detected",
       Kind::heart,
       {0x04, 0x48},
       "hr=72 contact=false energy=- rr=-"},
      {"heart 16-bit rate in two bytes", Kind::heart, {0x01, 0x48}, "refused"},
      {"bike speed, cadence and power",
       Kind::bike,
       {0x44, 0x00, 0xE8, 0x03, 0xB4, 0x00, 0xFA, 0x00},
       "speed=10.0 cadence=90.0 power=250"},
      {"bike negative power",
       Kind::bike,
       {0x44, 0x00, 0xE8, 0x03, 0xB4, 0x00, 0x38, 0xFF},
       "speed=10.0 cadence=90.0 power=-200"},
      {"bike more-data bit omits the speed", Kind::bike, {0x01, 0x00}, "speed=- cadence=- power=-"},
      {"power balance byte FF",
       Kind::power,
       {0x03, 0x00, 0xC8, 0x00, 0xFF},
       "power=200 balance=- left=true angles=-"},
      {"power of three bytes", Kind::power, {0x00, 0x00, 0xC8}, "refused"},
      {"power extreme angles 68 51 14",
       Kind::power,
       {0x00, 0x01, 0xC8, 0x00, 0x68, 0x51, 0x14},
       "power=200 balance=- left=- angles=360/325"},
      {"vector with both array bits reads torques",
       Kind::vector,
       {0x0C, 0x40, 0x00, 0xC0, 0xFF},
       "torques=[2.0,-2.0]"},
      {"vector forces with three bytes left", Kind::vector, {0x04, 0x01, 0x02, 0x03}, "refused"},
      {"vector forces with no bytes left", Kind::vector, {0x04}, "forces=[]"},
      {"csc wheel and crank",
       Kind::csc,
       {0x03, 0x06, 0x00, 0x00, 0x00, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x18},
       "wheel=6@1024 crank=10@6144"},
      {"csc wheel in six bytes", Kind::csc, {0x01, 0x06, 0x00, 0x00, 0x00, 0x00}, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.kind, c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace torvi::sensors
