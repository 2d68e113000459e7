/*
 * Checks the codec for 13-byte trainer frames in both directions. Commands go through
 * encode_fec_command and are compared with literal bytes, or with the 16-bit value read back from
 * bytes 9 and 10. Received bytes go through decode_fec_message, which answers with a power and
 * cadence pair, a speed, or Invalid with a reason. Byte 12 is the XOR of the twelve before it, so
 * frame() computes it for synthetic input. The last test feeds encoded commands to the decoder,
 * tying the two halves together.
 */
#include "app/sensors/fec.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace torvi::sensors {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(const FecFrame& f) { return Bytes(f.begin(), f.end()); }

TEST(EncodeFecCommand, WritesTheExactMessageBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    TrainerCommand command;
    Bytes expected;
  };
  // Power travels in quarter watts, low byte first: 250 W is 1000, or 0x03E8, sent as E8 03. Grade
  // travels in hundredths of a percent above -200 %, so the wire value needs no sign: 2.5 becomes
  // 20250 (0x4F1A) and -200 becomes 0. NaN gives 20000, the code for level ground.
  const Case cases[] = {
      {"target power 250 W",
       TargetPower{250},
       {0xA4, 0x09, 0x4F, 0x05, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0xC2}},
      {"target power 5000 W clamped to 4000 W",
       TargetPower{5000},
       {0xA4, 0x09, 0x4F, 0x05, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x3E, 0x97}},
      {"target power 0 W",
       TargetPower{0},
       {0xA4, 0x09, 0x4F, 0x05, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x29}},
      {"grade 2.5 %",
       TrackResistance{2.5},
       {0xA4, 0x09, 0x4F, 0x05, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0x1A, 0x4F, 0xFF, 0x7E}},
      {"grade -12.5 %",
       TrackResistance{-12.5},
       {0xA4, 0x09, 0x4F, 0x05, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0x3E, 0x49, 0xFF, 0x5C}},
      {"grade -250 % clamped to -200 %",
       TrackResistance{-250.0},
       {0xA4, 0x09, 0x4F, 0x05, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x2B}},
      {"grade NaN sent as 0 %",
       TrackResistance{nan},
       {0xA4, 0x09, 0x4F, 0x05, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x4E, 0xFF, 0x45}},
      {"release resistance",
       ReleaseResistance{},
       {0xA4, 0x09, 0x4F, 0x05, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xD7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_bytes(encode_fec_command(c.command)), c.expected);
  }
}

TEST(EncodeFecCommand, GradeHalvesGoTowardPositiveInfinity) {
  struct Case {
    double grade;
    unsigned value;
  };
  // On the wire scale -0.125 is 19987.5 and 0.125 is 20012.5. Rounding the signed grade away from
  // zero would give 19987 for the first, and rounding halves to even would give 20012 for the
  // second, so the pair pins the direction.
  const Case cases[] = {{-0.125, 19988}, {0.125, 20013}, {0.0, 20000}, {200.0, 40000}, {1e9, 40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grade);
    const FecFrame f = encode_fec_command(TrackResistance{c.grade});
    EXPECT_EQ(f[9] | (f[10] << 8), c.value);
  }
}

TEST(TrainerCommandText, NamesTheVariantAndItsValue) {
  struct Case {
    TrainerCommand command;
    const char* expected;
  };
  // Whole values keep their .0 and 0.0001 is still written out, while 1e-5 and 1e16 switch to an
  // exponent.
  const Case cases[] = {
      {TargetPower{250}, "TargetPower(250)"},
      {TrackResistance{3.0}, "TrackResistance(3.0)"},
      {TrackResistance{-1.5}, "TrackResistance(-1.5)"},
      {TrackResistance{1e-5}, "TrackResistance(1e-5)"},
      {TrackResistance{0.0001}, "TrackResistance(0.0001)"},
      {TrackResistance{1e16}, "TrackResistance(1e16)"},
      {TrackResistance{0.1}, "TrackResistance(0.1)"},
      {TrackResistance{std::numeric_limits<double>::quiet_NaN()}, "TrackResistance(NaN)"},
      {ReleaseResistance{}, "ReleaseResistance"},
  };
  for (const Case& c : cases) EXPECT_EQ(trainer_command_text(c.command), c.expected);
}

TEST(DecodeFecMessage, DecodesTheNamedVectors) {
  struct Case {
    const char* name;
    Bytes bytes;
    FecMessage expected;
  };
  // Power is byte 9 plus the low nibble of byte 10, so FA 30 gives 0x0FA = 250. Speed is 0x2710 =
  // 10000 mm/s, times 0.0036 = 36.0. The row with length byte 08 carries a checksum that matches
  // it, so its BadFrame comes from the length and not from the XOR.
  const Case cases[] = {
      {"power 250 W, cadence 90 rpm, status nibble ignored",
       {0xA4, 0x09, 0x4E, 0x05, 0x19, 0x00, 0x5A, 0x00, 0x00, 0xFA, 0x30, 0x00, 0x6F},
       fec::PowerCadence{250, 90}},
      {"speed 36.0 km/h",
       {0xA4, 0x09, 0x4E, 0x05, 0x10, 0x19, 0x00, 0x00, 0x10, 0x27, 0xFF, 0x24, 0x03},
       fec::Speed{36.0}},
      {"12 bytes",
       {0xA4, 0x09, 0x4E, 0x05, 0x10, 0x19, 0x00, 0x00, 0x10, 0x27, 0xFF, 0x24},
       fec::Invalid{fec::InvalidReason::BadFrame}},
      {"14 bytes",
       {0xA4, 0x09, 0x4E, 0x05, 0x10, 0x19, 0x00, 0x00, 0x10, 0x27, 0xFF, 0x24, 0x03, 0x00},
       fec::Invalid{fec::InvalidReason::BadFrame}},
      {"length byte 08",
       {0xA4, 0x08, 0x4E, 0x05, 0x10, 0x19, 0x00, 0x00, 0x10, 0x27, 0xFF, 0x24, 0x02},
       fec::Invalid{fec::InvalidReason::BadFrame}},
      {"empty", {}, fec::Invalid{fec::InvalidReason::BadFrame}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_fec_message(c.bytes), c.expected);
  }
}

// A valid frame of the given page with the checksum fixed.
Bytes frame(std::uint8_t id, std::uint8_t page, std::uint8_t b6, std::uint8_t b8, std::uint8_t b9,
            std::uint8_t b10) {
  Bytes b{0xA4, 0x09, id, 0x01, page, 0x00, b6, 0x00, b8, b9, b10, 0x00, 0x00};
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < 12; ++i) x ^= b[i];
  b[12] = x;
  return b;
}

TEST(DecodeFecMessage, SpeedRoundingAndAbsentValues) {
  // 2777 times 0.0036 is 9.9972, rounded to one decimal.
  EXPECT_EQ(decode_fec_message(frame(0x4E, 0x10, 0, 0xD9, 0x0A, 0)),
            FecMessage(fec::Speed{10.0}));  // raw 2777
  // A field with its bits all set means no reading: 0xFFFF for speed, 0xFF for cadence, 0xFFF for
  // power.
  EXPECT_EQ(decode_fec_message(frame(0x4E, 0x10, 0, 0xFF, 0xFF, 0)), FecMessage(fec::Speed{}));
  EXPECT_EQ(decode_fec_message(frame(0x4F, 0x19, 0xFF, 0, 0xFF, 0xFF)), FecMessage(fec::PowerCadence{}));
  // 0xFFE, one below the absent marker, is still a power, and a cadence byte of 0 is a real zero.
  EXPECT_EQ(decode_fec_message(frame(0x4F, 0x19, 0, 0, 0xFE, 0x0F)), FecMessage(fec::PowerCadence{0xFFE, 0}));
  EXPECT_EQ(decode_fec_message(frame(0x4E, 0x47, 0, 0, 0, 0)),
            FecMessage(fec::Invalid{fec::InvalidReason::OtherPage, 0x47}));
}

TEST(DecodeFecMessage, AnyChangedByteBreaksTheChecksum) {
  const Bytes good{0xA4, 0x09, 0x4E, 0x05, 0x19, 0x00, 0x5A, 0x00, 0x00, 0xFA, 0x30, 0x00, 0x6F};
  // Starts past bytes 0 and 1 because a wrong length byte is reported as BadFrame. Flips in the id
  // and page bytes also give BadChecksum, so the checksum is judged before either is interpreted.
  for (std::size_t i = 2; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes changed = good;
    changed[i] ^= 0x01;
    EXPECT_EQ(decode_fec_message(changed), FecMessage(fec::Invalid{fec::InvalidReason::BadChecksum}));
  }
}

TEST(FecCodec, EveryEncodedCommandHasAValidChecksum) {
  // Our own writes are complete frames; only their page is unknown to the decoder.
  for (const TrainerCommand& c : {TrainerCommand{TargetPower{123}}, TrainerCommand{TrackResistance{-3.3}},
                                  TrainerCommand{ReleaseResistance{}}}) {
    // A damaged frame would yield BadFrame or BadChecksum, so OtherPage shows both checks passed.
    // The message needs a named local because get_if returns a pointer into it.
    const auto m = decode_fec_message(encode_fec_command(c));
    const auto* invalid = std::get_if<fec::Invalid>(&m);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->reason, fec::InvalidReason::OtherPage);
  }
}

}  // namespace
}  // namespace torvi::sensors
