/*
 * Checks how sensor events turn into live state and raw-log records. The first tests drive the
 * crank and wheel trackers, the sample windows and the RMSSD directly; the others send events
 * through decode_sensor_packet, or typed statuses through apply_slot_status, and then look at both
 * the returned record and the changed SensorState. Calls within a test build on each other,
 * because rates and averages need earlier readings, so their order and receive times are part of
 * what is expected. A notification whose bytes cannot be decoded still gives a record, while
 * statuses and battery reads give none.
 */
#include "app/sensors/sensor_state.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "app/support/time_text.hpp"

namespace torvi::sensors {
namespace {

// Lies far from 0 because the state uses 0 as the time of something that has not happened or was
// forgotten; tests that expect 0 could not tell it from a real time otherwise.
constexpr std::int64_t t0 = 1'765'000'000'000;  // a December 2025 instant

// Builds a packet event without checking anything, so tests can pass unknown slots, empty UUIDs or
// broken hex. The origin defaults to a notification, the kind that is counted and recorded; a read
// has to be asked for.
Json packet(const char* sensor, const char* service, const char* characteristic, const char* data,
            const char* origin = "notify") {
  return Json{{"type", "packet"},   {"sensor", sensor},
              {"service", service}, {"characteristic", characteristic},
              {"data", data},       {"origin", origin}};
}

// Only the slot and the state vary. The name "dev", the detail "x" and canControl false are
// repeated in the typed status of the ApplySlotStatus test, which compares dumped text, so they
// must be changed in both places.
Json status(const char* sensor, const char* state) {
  return Json{{"type", "status"}, {"sensor", sensor}, {"name", "dev"},
              {"state", state},   {"detail", "x"},    {"canControl", false}};
}

// The record line read back as a document.
Json record_of(const std::optional<PacketRecord>& r) {
  // Without a record this gives a discarded value, which is neither null nor an object, so a
  // missing record cannot pass for one whose "decoded" is null. Looking up a key in it throws.
  return r ? Json::parse(r->record_text) : Json(Json::value_t::discarded);
}

constexpr const char* fec_service = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* fec_notify = "6e40fec2-b5a3-f393-e0a9-e50e24dcca9e";
// Page 25 with a cadence of 0x5A = 90 and a power of 0x0FA = 250 W. The last byte is the XOR of
// those before it, so a packet with another power needs a new one: 251 W (FB in place of FA) ends
// in 6E, not 6F.
constexpr const char* fec_250w_90rpm = "A4094E0519005A0000FA30006F";

// The arguments are the revolution count, the crank event time in 1/1024 s and the receive time in
// ms. The rate is revolutions * 60 * 1024 / ticks; receive times only decide about stalls and
// gaps.
TEST(UpdateCrankCadence, RateStallGapAndImplausibleRate) {
  CrankTracker t;
  EXPECT_EQ(update_crank_cadence(t, 100, 1000, t0), std::nullopt);  // first reading
  // 10 revolutions in 6144 ticks are 10 in 6 s, so 100 rpm, even though the packets arrived one
  // second apart.
  EXPECT_EQ(update_crank_cadence(t, 110, 1000 + 6144, t0 + 1000), std::optional<double>(100.0));
  EXPECT_EQ(t.last_valid_ms, t0 + 1000);
  // Same revolutions: still 100 until 4000 ms after the last change, then 0.
  EXPECT_EQ(update_crank_cadence(t, 110, 7144, t0 + 5000), std::optional<double>(100.0));
  // 4001 ms after the last change, which was at t0 + 1000. The reading just before, at exactly
  // 4000 ms, still held 100.
  EXPECT_EQ(update_crank_cadence(t, 110, 7144, t0 + 5001), std::optional<double>(0.0));
  // A stall counts as a valid reading of 0, so its time moves on as well and the 0 is fresh.
  EXPECT_EQ(t.last_valid_ms, t0 + 5001);

  // 261 rpm (87 revs in 20 480 ticks) leaves the previous cadence in place.
  CrankTracker fast;
  // Sets a known 100 rpm first, so that the rejected rate has a previous cadence to fall back on.
  update_crank_cadence(fast, 0, 0, t0);
  update_crank_cadence(fast, 10, 6144, t0 + 1000);
  EXPECT_EQ(update_crank_cadence(fast, 97, 6144 + 20480, t0 + 2000), std::optional<double>(100.0));
  // The time stays at the last accepted rate, so the cadence that was left in place goes on
  // ageing. The counters do move on: the next rate is taken from 97 to 110, which is 13
  // revolutions, and not from 10.
  EXPECT_EQ(fast.last_valid_ms, t0 + 1000);
  // 260 rpm exactly (13 revolutions in 3072 ticks) is accepted.
  EXPECT_EQ(update_crank_cadence(fast, 110, 6144 + 20480 + 3072, t0 + 3000), std::optional<double>(260.0));

  // A packet 10 001 ms after the previous one restarts the tracker.
  CrankTracker gap;
  // Builds up a valid cadence again, so that the restart below has something to lose.
  update_crank_cadence(gap, 0, 0, t0);
  update_crank_cadence(gap, 10, 6144, t0 + 1000);
  EXPECT_EQ(update_crank_cadence(gap, 20, 12288, t0 + 11001), std::nullopt);
  // The restart also clears the time of the last valid rate.
  EXPECT_EQ(gap.last_valid_ms, 0);
  // The packet that caused the restart serves as the new first reading: 20 to 30 in 6144 ticks
  // gives 100 again after a single further packet.
  EXPECT_EQ(update_crank_cadence(gap, 30, 18432, t0 + 12001), std::optional<double>(100.0));

  // A receive time earlier than the last packet restarts it too.
  EXPECT_EQ(update_crank_cadence(gap, 40, 24576, t0 + 100), std::nullopt);
}

// Both counters are 16 bits wide and run over in normal use, so differences must be taken modulo
// 65536.
TEST(UpdateCrankCadence, WrapsCountersAndRoundsHalfUp) {
  CrankTracker t;
  // Close to the end of both ranges. From 65530 to 4 is 10 revolutions, and 65000 + 6144 becomes
  // 5608, which is again 6144 ticks later; a plain subtraction would give negative values.
  update_crank_cadence(t, 65530, 65000, t0);
  // 10 revolutions across the wrap in 6144 ticks across the wrap.
  EXPECT_EQ(update_crank_cadence(t, 4, static_cast<std::uint16_t>(65000 + 6144), t0 + 1000),
            std::optional<double>(100.0));
  CrankTracker half;
  update_crank_cadence(half, 0, 0, t0);
  // One revolution in 2457 ticks; the rate is rounded to whole rpm.
  EXPECT_EQ(update_crank_cadence(half, 1, 2457, t0 + 1000), std::optional<double>(25.0));         // 25.006
  // 5 revolutions in 8192 ticks are exactly 37.5, and the half goes up.
  EXPECT_EQ(update_crank_cadence(half, 6, 2457 + 8192, t0 + 2000), std::optional<double>(38.0));  // 37.5
}

// The wheel tracker keeps the measured rate in revs_per_second, while valid_rate() gives it only
// if it is plausible. Its times for a stall and a gap, 3000 and 4500 ms, are shorter than the
// crank's.
TEST(UpdateWheelRate, ValidInvalidAndStalledRates) {
  WheelTracker t;
  // A first reading has nothing to be compared with, so there is no rate yet.
  update_wheel_rate(t, 100, 0, t0);
  EXPECT_FALSE(t.valid_rate());
  // 6 revolutions in 1024 ticks, which is one second.
  update_wheel_rate(t, 106, 1024, t0 + 1000);
  EXPECT_EQ(t.valid_rate(), std::optional<double>(6.0));
  update_wheel_rate(t, 137, 2048, t0 + 2000);  // 31 in 1024 ticks
  // The implausible 31 per second is still stored; it is held back by valid_rate(), so code that
  // needs a usable speed must ask that and not the field.
  EXPECT_EQ(t.revs_per_second, std::optional<double>(31.0));
  EXPECT_FALSE(t.valid_rate());
  // Unchanged reading: nothing until 3000 ms after the last change, then a valid 0.
  update_wheel_rate(t, 137, 2048, t0 + 4999);
  // 2999 ms after the last change at t0 + 2000: neither a stall yet nor a valid rate left over
  // from before.
  EXPECT_FALSE(t.valid_rate());
  update_wheel_rate(t, 137, 2048, t0 + 5000);
  // Here the stall starts at exactly 3000 ms, while the crank tracker still holds its value at
  // exactly 4000 ms.
  EXPECT_EQ(t.valid_rate(), std::optional<double>(0.0));
  // More than 4500 ms without a packet restarts the tracker.
  update_wheel_rate(t, 150, 4096, t0 + 9501);
  EXPECT_FALSE(t.revs_per_second.has_value());
  // The new count is kept as the starting point, so the packet after the gap can already give a
  // rate.
  EXPECT_EQ(t.previous_revolutions, 150U);
}

// The 3-second power is the mean of the samples up to 3200 ms old, rounded to whole watts.
TEST(SampleWindows, PowerThreeSecondsBoundaryAndHalfUp) {
  // The two old samples lie on either side of the edge. If the one at 3201 ms counted too, the
  // mean would be (500 + 150 + 151) / 3 = 267.
  SampleQueue q{{t0 - 3201, 500.0}, {t0 - 3200, 150.0}, {t0, 151.0}};
  EXPECT_EQ(power_3s(q, t0), std::optional<double>(151.0));  // (150 + 151) / 2 = 150.5 -> 151
  EXPECT_EQ(power_3s(SampleQueue{}, t0), std::nullopt);
  // Having only samples that are too old gives no value, the same as having none, and not a power
  // of 0.
  EXPECT_EQ(power_3s(SampleQueue{{t0 - 4000, 1.0}}, t0), std::nullopt);
  // Samples stamped later than now count (signed difference).
  EXPECT_EQ(power_3s(SampleQueue{{t0 + 5000, 10.0}}, t0), std::optional<double>(10.0));

  // Pruning keeps the sample at exactly 3200 ms, as the average does. Were it stricter, a sample
  // that still counts would be thrown away.
  prune_window(q, t0, 3200);
  ASSERT_EQ(q.size(), 2U);
  EXPECT_EQ(q.front().time_ms, t0 - 3200);
}

// RMSSD is the root of the mean squared difference between neighbouring RR intervals, here over
// the last 60 s.
TEST(RollingRmssd, NeedsFourPlausibleDifferences) {
  SensorState s;
  // The differences are 10, 390, -395, -5 and -10. The two jumps around 1200 are left out as
  // implausible, which leaves three, one too few. The 1200 is not removed beforehand: that would
  // make 810 and 805 neighbours and give a fourth difference.
  for (const double rr : {800.0, 810.0, 1200.0, 805.0, 800.0, 790.0}) s.rr_samples.push_back({t0, rr});
  EXPECT_EQ(rolling_rmssd(s, t0), std::nullopt);
  s.rr_samples.push_back({t0, 795.0});
  // The sample 795 adds a difference of 5. The squares 100 + 25 + 100 + 25 = 250 over 4 give 62.5,
  // whose root 7.906 is rounded to one decimal.
  EXPECT_EQ(rolling_rmssd(s, t0), std::optional<double>(7.9));
  // Samples older than 60 s no longer count.
  EXPECT_EQ(rolling_rmssd(s, t0 + 60001), std::nullopt);
}

// Events are turned away at several stages, and each stage leaves a different trace in
// sensor_status.
TEST(DecodeSensorPacket, IgnoresUnknownSlotsAndTypes) {
  SensorState s;
  // An unknown slot, a missing one, a document that is not an object and a slot that is not text
  // all fail before anything is stored, so the status stays an empty object.
  EXPECT_FALSE(decode_sensor_packet(s, packet("left", "180d", "2a37", "0048"), t0));
  EXPECT_FALSE(decode_sensor_packet(s, Json{{"type", "packet"}, {"data", "0048"}}, t0));
  EXPECT_FALSE(decode_sensor_packet(s, Json::array({1, 2}), t0));
  EXPECT_FALSE(decode_sensor_packet(s, Json{{"sensor", 5}}, t0));
  EXPECT_EQ(s.sensor_status, Json::object());

  // With a known slot the status entry is created before the type is looked at, so an event of an
  // unknown type leaves an entry with a null status and a count of 0.
  EXPECT_FALSE(decode_sensor_packet(s, Json{{"sensor", "heart"}, {"type", "other"}}, t0));
  EXPECT_EQ(s.sensor_status, (Json{{"heart", {{"status", nullptr}, {"packetCount", 0}}}}));
  EXPECT_FALSE(s.heart_rate.has_value());

  // Missing or empty UUIDs and non-text data are ignored, and not counted.
  EXPECT_FALSE(decode_sensor_packet(s, packet("heart", "", "2a37", "0048"), t0));
  Json no_data = packet("heart", "180d", "2a37", "");
  // Replaced afterwards because the helper takes text only; a number here must be ignored, not
  // converted.
  no_data["data"] = 7;
  EXPECT_FALSE(decode_sensor_packet(s, no_data, t0));
  EXPECT_EQ(s.sensor_status.json()["heart"]["packetCount"], 0);
}

// The payload is a single byte holding the percentage.
TEST(DecodeSensorPacket, BatteryLevelsFromReadsAndNotifications) {
  SensorState s;
  // A read updates the level but is not part of the notification stream, so it gives no record and
  // is not counted.
  EXPECT_FALSE(decode_sensor_packet(s, packet("heart", "180f", "2a19", "5A", "read"), t0));
  EXPECT_EQ(s.heart_battery_pct, std::optional<std::uint8_t>(90));
  EXPECT_EQ(s.sensor_status.json()["heart"]["packetCount"], 0);

  // The long upper-case form must reach the same handler as "180f" and "2a19". The record shows
  // the short lower-case UUIDs, while rawHex keeps the text as it came.
  const auto r =
      decode_sensor_packet(s, packet("power", "0000180F-0000-1000-8000-00805F9B34FB", "2A19", "5a"), t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(record_of(r)["decoded"], (Json{{"batteryPct", 90}}));
  EXPECT_EQ(record_of(r)["service"], "180f");
  EXPECT_EQ(record_of(r)["characteristic"], "2a19");
  EXPECT_EQ(record_of(r)["rawHex"], "5a");
  EXPECT_EQ(s.power_battery_pct, std::optional<std::uint8_t>(90));
  EXPECT_EQ(s.sensor_status.json()["power"]["packetCount"], 1);

  // 0x65 is 101, above 100 percent. The packet is logged with its raw bytes, but no level is
  // decoded or stored.
  const auto over = decode_sensor_packet(s, packet("cadence", "180f", "2a19", "65"), t0);
  ASSERT_TRUE(over);
  EXPECT_TRUE(record_of(over)["decoded"].is_null());
  EXPECT_FALSE(s.cadence_battery_pct.has_value());

  // The trainer has no battery slot, but the decoded value is still shown.
  const auto trainer = decode_sensor_packet(s, packet("trainer", "180f", "2a19", "32"), t0);
  ASSERT_TRUE(trainer);
  EXPECT_EQ(record_of(trainer)["decoded"], (Json{{"batteryPct", 50}}));
}

// The raw text is worth keeping even when no bytes can be made of it, so such a packet is recorded
// with "decoded" null.
TEST(DecodeSensorPacket, OddHexStillYieldsARecord) {
  SensorState s;
  const auto r = decode_sensor_packet(s, packet("heart", "180d", "2a37", "0"), t0);
  ASSERT_TRUE(r);
  // Compares the whole document, so a key that is added or missing also fails the test.
  EXPECT_EQ(record_of(r), (Json{{"ts", t0},
                                {"iso", rfc3339_local_ms(t0)},
                                {"sensor", "heart"},
                                {"service", "180d"},
                                {"characteristic", "2a37"},
                                {"rawHex", "0"},
                                {"decoded", nullptr}}));
  // Even in length, but G is not a hex digit, so this takes the other way of being invalid.
  EXPECT_FALSE(
      record_of(decode_sensor_packet(s, packet("heart", "180d", "2a37", "0G"), t0))["decoded"].is_object());
  // Both packets count, though neither was decoded: the number tells how many notifications came,
  // not how many were understood.
  EXPECT_EQ(s.sensor_status.json()["heart"]["packetCount"], 2);
}

// The count lives in a JSON document that can be set from outside, so its old value has to be
// checked before one is added to it.
TEST(DecodeSensorPacket, CountsFromOneWhenTheCountIsNotAnInteger) {
  SensorState s;
  // A negative number cannot be a packet count. It is not raised to -2; counting starts afresh and
  // the next packet is number 1.
  s.sensor_status = Json{{"power", {{"status", nullptr}, {"packetCount", -3}}}};
  decode_sensor_packet(s, packet("power", "1818", "2a63", "00"), t0);
  EXPECT_EQ(s.sensor_status.json()["power"]["packetCount"], 1);
  decode_sensor_packet(s,
                       Json{{"type", "packet"},
                            {"sensor", "power"},
                            {"service", "1818"},
                            {"characteristic", "2a63"},
                            {"data", "00"}},
                       t0);  // origin missing: notify
  // From 1 on the stored count is usable again and is simply raised.
  EXPECT_EQ(s.sensor_status.json()["power"]["packetCount"], 2);
}

// Follows one state through four trainer packets: power, power absent, speed and a damaged one.
TEST(DecodeSensorPacket, TrainerPowerFromFec) {
  SensorState s;
  const auto r = decode_sensor_packet(s, packet("trainer", fec_service, fec_notify, fec_250w_90rpm), t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(record_of(r)["service"], fec_service);
  EXPECT_EQ(record_of(r)["characteristic"], fec_notify);
  // Json compares 90 and 90.0 as equal, so this checks names and values only. Which numbers are
  // written with ".0" is settled by the exact lines in packet_record_text_test.cpp.
  EXPECT_EQ(record_of(r)["decoded"],
            (Json{{"page", 25}, {"watts", 250}, {"cadence", 90}, {"power3s", 250.0}}));
  EXPECT_TRUE(r->accepted_rr.empty());
  EXPECT_EQ(s.trainer_power, std::optional<double>(250.0));
  EXPECT_EQ(s.trainer_cadence, std::optional<double>(90.0));
  // Power has its own time beside that of the trainer data as a whole, because a speed page
  // refreshes the data without bringing a new power.
  EXPECT_EQ(s.trainer_power_ms, t0);
  EXPECT_EQ(s.trainer_data_ms, t0);
  EXPECT_EQ(s.trainer_power_samples.size(), 1U);

  // Power not available: stored absent with its time, no sample, no power3s.
  const auto absent = decode_sensor_packet(
      s, packet("trainer", fec_service, fec_notify, "A4094E0519005A0000FFFF00A5"), t0 + 250);
  ASSERT_TRUE(absent);
  // Here power3s is left out altogether, whereas watts is present as null; the comparison would
  // fail on a null power3s.
  EXPECT_EQ(record_of(absent)["decoded"], (Json{{"page", 25}, {"watts", nullptr}, {"cadence", 90}}));
  // The old 250 W must not live on as if it had just been measured.
  EXPECT_FALSE(s.trainer_power.has_value());
  EXPECT_EQ(s.trainer_power_ms, t0 + 250);
  // An absent value must not enter the window as 0, or it would drag down the 3-second average.
  EXPECT_EQ(s.trainer_power_samples.size(), 1U);

  const auto speed = decode_sensor_packet(s,
                                          packet("trainer", fec_service, fec_notify,
                                                 "A4094E0510190000102"
                                                 "7FF2403"),
                                          t0 + 500);
  ASSERT_TRUE(speed);
  // 0x2710 is 10000 mm/s, so 10 m/s or 36 km/h.
  EXPECT_EQ(record_of(speed)["decoded"], (Json{{"page", 16}, {"trainerSpeedKmh", 36.0}}));
  EXPECT_EQ(s.trainer_speed, std::optional<double>(36.0));

  // A bad checksum is dropped: counted and recorded, but nothing changes.
  const auto bad = decode_sensor_packet(
      s, packet("trainer", fec_service, fec_notify, "A4094E0519005A0000FA300070"), t0 + 750);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(record_of(bad)["decoded"].is_null());
  // Still the time of the speed page, so a damaged packet cannot make the trainer look alive.
  EXPECT_EQ(s.trainer_data_ms, t0 + 500);
  EXPECT_EQ(s.sensor_status.json()["trainer"]["packetCount"], 4);
}

// The same bytes are sent from two slots, to show that the slot and not just the UUID decides
// whether they are decoded.
TEST(DecodeSensorPacket, IndoorBikeDataOnlyFromTheTrainer) {
  SensorState s;
  const auto r = decode_sensor_packet(s, packet("trainer", "1826", "2ad2", "4400E803B400FA00"), t0);
  ASSERT_TRUE(r);
  // The raw values are 1000 hundredths of a km/h, 180 half revolutions per minute and 250 W. There
  // is no power3s in this record, although the power does go into the sample window, as the size
  // below shows.
  EXPECT_EQ(record_of(r)["decoded"], (Json{{"watts", 250}, {"cadence", 90.0}, {"trainerSpeedKmh", 10.0}}));
  EXPECT_EQ(s.trainer_speed, std::optional<double>(10.0));
  EXPECT_EQ(s.trainer_power_samples.size(), 1U);

  // A fresh state, so that no trainer value from above can cover up a wrong update.
  SensorState other;
  const auto ignored = decode_sensor_packet(other, packet("power", "1826", "2ad2", "4400E803B400FA00"), t0);
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(record_of(ignored)["decoded"].is_null());
  EXPECT_FALSE(other.trainer_power.has_value());
}

// RR intervals are sent in 1/1024 s and turned into ms. The record shows all that came, while the
// state takes in only plausible ones.
TEST(DecodeSensorPacket, HeartRateWithRrIntervals) {
  SensorState s;
  // 72 bpm, RR 1024 (1000 ms) and 256 (250 ms, implausible).
  const auto r = decode_sensor_packet(s, packet("heart", "180d", "2a37", "1048000400010"), t0);
  ASSERT_TRUE(r);  // odd hex: a record without decoding
  EXPECT_TRUE(record_of(r)["decoded"].is_null());

  const auto ok = decode_sensor_packet(s, packet("heart", "180d", "2a37", "164800040001"), t0 + 1000);
  ASSERT_TRUE(ok);
  // Flags 0x16 say that contact is supported and present and that RR intervals follow; energy is
  // not included and so null. One accepted interval is too few for an rmssd.
  EXPECT_EQ(record_of(ok)["decoded"], (Json{{"flags", 0x16},
                                            {"bpm", 72},
                                            {"contact", true},
                                            {"energy", nullptr},
                                            {"rr", {1000.0, 250.0}},
                                            {"rmssd", nullptr}}));
  // The 250 ms interval, a rate of 240 bpm, is shown in "rr" but not passed on.
  EXPECT_EQ(ok->accepted_rr, std::vector<double>{1000.0});
  // The last accepted interval, not the last one in the packet, which was the 250.
  EXPECT_EQ(s.last_rr, std::optional<double>(1000.0));
  EXPECT_EQ(s.heart_rate, std::optional<double>(72.0));
  EXPECT_EQ(s.heart_rate_ms, t0 + 1000);

  // Only an implausible interval: last_rr absent, nothing added, "rr" still shows it.
  const auto low = decode_sensor_packet(s, packet("heart", "180d", "2a37", "10480001"), t0 + 2000);
  ASSERT_TRUE(low);
  EXPECT_EQ(record_of(low)["decoded"]["rr"], Json::array({250.0}));
  EXPECT_TRUE(low->accepted_rr.empty());
  // Cleared and not left at 1000, so a packet without a usable interval does not show an old one
  // as current.
  EXPECT_FALSE(s.last_rr.has_value());
  // The one sample is the 1000 from the packet before.
  EXPECT_EQ(s.rr_samples.size(), 1U);

  // Without the RR flag "rr" is null.
  EXPECT_TRUE(record_of(decode_sensor_packet(s, packet("heart", "180d", "2a37", "0048"), t0))["decoded"]["rr"]
                  .is_null());
}

// The measurement has a fixed start, flags and power, followed by the optional fields whose flag
// bits are set. A wrong bit test would therefore shift all the fields behind it.
TEST(DecodeSensorPacket, PowerMeterRecordBalanceAndCrank) {
  SensorState s;
  // Flags 0x0823: balance (left reference), crank data, energy.
  const auto first = decode_sensor_packet(s,
                                          packet("power", "1818", "2a63",
                                                 "2308C800640A000000"
                                                 "0700"),
                                          t0);
  ASSERT_TRUE(first);
  const Json d = record_of(first)["decoded"];
  EXPECT_EQ(d["flags"], 0x0823);
  // C800 is 0x00C8 with the low byte first.
  EXPECT_EQ(d["watts"], 200);
  EXPECT_EQ(d["offset"], false);
  // The byte 0x64 is 100 in steps of half a percent.
  EXPECT_EQ(d["balance"], 50.0);
  EXPECT_EQ(d["referenceLeft"], true);
  EXPECT_EQ(d["balanceLeft"], 50.0);
  EXPECT_EQ(d["balanceRight"], 50.0);
  EXPECT_EQ(d["crankRevs"], 10);
  EXPECT_EQ(d["crankTick"], 0);
  EXPECT_EQ(d["energy"], 7);
  EXPECT_EQ(d["power3s"], 200.0);
  // The first crank reading has nothing before it, so the cadence is unknown, not 0.
  EXPECT_TRUE(d["cadenceRpm"].is_null());
  EXPECT_TRUE(d["forceRange"].is_null());
  // The record holds all 21 keys whatever the flags say; fields that were not sent are null.
  // Readers of the log can rely on the same shape in each line.
  EXPECT_EQ(d.size(), 21U);
  EXPECT_EQ(s.balance_left, std::optional<double>(50.0));
  EXPECT_EQ(s.meter_energy_kj, std::optional<std::uint16_t>(7));
  EXPECT_EQ(s.meter_crank_revolutions, std::optional<std::uint16_t>(10));

  // 10 more revolutions in 6 s: 100 rpm. Balance without the left reference.
  const auto second = decode_sensor_packet(s,
                                           packet("power", "1818", "2a63",
                                                  "2108D200601400"
                                                  "0018"
                                                  "0800"),
                                           t0 + 1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(record_of(second)["decoded"]["cadenceRpm"], 100.0);
  EXPECT_EQ(record_of(second)["decoded"]["referenceLeft"], false);
  // Without the left reference it is not known which leg the 48 percent (0x60 = 96 halves) belong
  // to, so neither side gets a value.
  EXPECT_TRUE(record_of(second)["decoded"]["balanceLeft"].is_null());
  EXPECT_TRUE(record_of(second)["decoded"]["balanceRight"].is_null());
  EXPECT_FALSE(s.balance_left.has_value());
  // The time moves on even though the side is unknown: a balance was received, it just cannot be
  // assigned.
  EXPECT_EQ(s.balance_ms, t0 + 1000);
  // The mean of 200 and 210, both inside the window.
  EXPECT_EQ(record_of(second)["decoded"]["power3s"], 205.0);
}

// Cadence and power slots can both send this characteristic, so each has its own trackers; mixing
// their counters would give senseless rates.
TEST(DecodeSensorPacket, CscFeedsTheSlotsOwnTrackers) {
  SensorState s;
  // Sets the starting point: wheel count 100, crank count 0, both event times 0.
  decode_sensor_packet(s,
                       packet("cadence", "1816", "2a5b",
                              "036400000000000000"
                              "0000"),
                       t0);
  const auto r = decode_sensor_packet(s,
                                      packet("cadence", "1816", "2a5b",
                                             "036A00000000040A00"
                                             "0018"),
                                      t0 + 1000);
  ASSERT_TRUE(r);
  // 10 crank revolutions in 6144 ticks give 100 rpm. The wheel rate is not in the record; it stays
  // in the tracker and is checked separately below.
  EXPECT_EQ(record_of(r)["decoded"], (Json{{"flags", 3},
                                           {"wheelRevs", 106},
                                           {"wheelTick", 1024},
                                           {"crankRevs", 10},
                                           {"crankTick", 6144},
                                           {"cadenceRpm", 100.0}}));
  EXPECT_EQ(s.cadence_csc_wheel.valid_rate(), std::optional<double>(6.0));
  // The power slot's tracker has seen nothing.
  EXPECT_FALSE(s.power_csc_crank.rpm.has_value());

  // The heart slot has no CSC entry: recorded undecoded, state unchanged.
  SensorState h;
  // Has a slot of its own in the state, but none for this kind of data.
  const auto heart = decode_sensor_packet(h, packet("heart", "1816", "2a5b", "0100000000"), t0);
  ASSERT_TRUE(heart);
  EXPECT_TRUE(record_of(heart)["decoded"].is_null());
}

// The flags decide how the same 16-bit values are read, as forces or as torques.
TEST(DecodeSensorPacket, PowerVectorRecord) {
  SensorState s;
  const auto r = decode_sensor_packet(s, packet("power", "1818", "2a64", "1C4000C0FF"), t0);
  ASSERT_TRUE(r);
  // The torques are sent in 1/32 N·m and are signed: 0x0040 is 64, so 2.0, and 0xFFC0 is -64, so
  // -2.0. The direction text means tangential.
  EXPECT_EQ(record_of(r)["decoded"], (Json{{"flags", 0x1C},
                                           {"direction", "切向"},
                                           {"firstAngle", nullptr},
                                           {"crankRevs", nullptr},
                                           {"crankTick", nullptr},
                                           {"unit", "N·m"},
                                           {"magnitudes", {2.0, -2.0}}}));
  const auto forces = decode_sensor_packet(s, packet("power", "1818", "2a64", "04E803"), t0);
  EXPECT_EQ(record_of(forces)["decoded"]["unit"], "N");
  // Forces are whole newtons and are not scaled: 0x03E8 stays 1000.
  EXPECT_EQ(record_of(forces)["decoded"]["magnitudes"], Json::array({1000}));
  // With the direction bits at 0 the text means unknown.
  EXPECT_EQ(record_of(forces)["decoded"]["direction"], "未知");
}

// Fills three slots first, so that the test can see both what a status clears in its own slot and
// that the other two keep their values.
TEST(DecodeSensorPacket, StatusIsStoredAndForgetsOnlyItsSlot) {
  SensorState s;
  decode_sensor_packet(s, packet("trainer", fec_service, fec_notify, fec_250w_90rpm), t0);
  decode_sensor_packet(s,
                       packet("power", "1818", "2a63",
                              "2308C800640A000000"
                              "0700"),
                       t0);
  decode_sensor_packet(s, packet("power", "180f", "2a19", "50"), t0);
  decode_sensor_packet(s, packet("heart", "180d", "2a37", "10480004"), t0);

  // "ready" only records the status.
  EXPECT_FALSE(decode_sensor_packet(s, status("power", "ready"), t0 + 10));
  EXPECT_EQ(s.meter_power, std::optional<double>(200.0));
  Json expected_status = status("power", "ready");
  // The stored status is the event itself with its receive time added as "time".
  expected_status["time"] = t0 + 10;
  EXPECT_EQ(s.sensor_status.json()["power"]["status"], expected_status);
  // Statuses are stored but not counted as packets.
  EXPECT_EQ(s.sensor_status.json()["power"]["packetCount"], 2);  // measurement and battery notification

  EXPECT_FALSE(decode_sensor_packet(s, status("power", "searching"), t0 + 20));
  EXPECT_FALSE(s.meter_power.has_value());
  // The time goes together with the value, so nothing can take the slot for fresh after the sensor
  // is lost.
  EXPECT_EQ(s.meter_power_ms, 0);
  EXPECT_EQ(s.balance_ms, 0);
  EXPECT_EQ(s.balance_left, std::optional<double>(50.0));  // kept, never fresh again
  EXPECT_FALSE(s.meter_crank_revolutions.has_value());
  EXPECT_FALSE(s.meter_energy_kj.has_value());
  EXPECT_FALSE(s.power_battery_pct.has_value());
  // Samples from before the loss must not be averaged with those that come after it.
  EXPECT_TRUE(s.meter_power_samples.empty());
  // The next crank reading counts as a first one; the counters may have started anew while the
  // sensor was away.
  EXPECT_FALSE(s.meter_crank.has_previous);
  EXPECT_EQ(s.meter_crank.last_packet_ms, 0);
  // Other slots untouched.
  EXPECT_EQ(s.trainer_power, std::optional<double>(250.0));
  EXPECT_EQ(s.trainer_power_ms, t0);
  EXPECT_EQ(s.heart_rate, std::optional<double>(72.0));
  EXPECT_EQ(s.sensor_status.json()["power"]["status"]["state"], "searching");

  // "idle" clears a slot just as "searching" does, and so does "failed" for the heart slot below.
  decode_sensor_packet(s, status("trainer", "idle"), t0 + 30);
  EXPECT_FALSE(s.trainer_power.has_value());
  EXPECT_EQ(s.trainer_data_ms, 0);
  EXPECT_TRUE(s.trainer_power_samples.empty());

  decode_sensor_packet(s, status("heart", "failed"), t0 + 40);
  EXPECT_FALSE(s.heart_rate.has_value());
  EXPECT_FALSE(s.last_rr.has_value());
  // An interval from before the break and one from after it are not neighbours, so the RMSSD has
  // to start over.
  EXPECT_TRUE(s.rr_samples.empty());
}

// Statuses arrive as typed values or as JSON events, and both ways must leave the same state. Each
// slot is tried with each of the five states, on a pair of states filled alike.
TEST(ApplySlotStatus, StoresTheStatusDocumentAndForgetsAsItsJsonFormDoes) {
  const SlotState states[] = {SlotState::connecting, SlotState::ready, SlotState::searching,
                              SlotState::failed, SlotState::idle};
  for (const Slot slot : all_slots) {
    for (const SlotState state : states) {
      SCOPED_TRACE(std::string(slot_name(slot)) + " " + std::string(state_name(state)));
      SensorState typed;
      SensorState from_json;
      // Both get the same packets, one kind for each slot, so there is something to forget
      // whichever slot the status is for.
      for (SensorState* s : {&typed, &from_json}) {
        decode_sensor_packet(*s, packet("trainer", fec_service, fec_notify, fec_250w_90rpm), t0);
        decode_sensor_packet(*s, packet("power", "1818", "2a63", "2308C800640A0000000700"), t0);
        decode_sensor_packet(*s, packet("heart", "180d", "2a37", "10480004"), t0);
        decode_sensor_packet(*s, packet("cadence", "180f", "2a19", "50"), t0);
      }
      // The name, detail and control flag match those of the status() helper.
      apply_slot_status(typed, SlotStatus{.slot = slot,
                                          .device_name = "dev",
                                          .state = state,
                                          .detail = "x",
                                          .can_control = false,
                                          .received_at_ms = t0 + 10});
      decode_sensor_packet(
          from_json, status(std::string(slot_name(slot)).c_str(), std::string(state_name(state)).c_str()),
          t0 + 10);
      // Compares text, not documents, so key order and number form have to match too.
      EXPECT_EQ(typed.sensor_status.json().dump(), from_json.sensor_status.json().dump());
      // One value from each slot: enough to show whether the typed status forgot the same slot as
      // its JSON form.
      EXPECT_EQ(typed.trainer_power, from_json.trainer_power);
      EXPECT_EQ(typed.meter_power, from_json.meter_power);
      EXPECT_EQ(typed.heart_rate, from_json.heart_rate);
      EXPECT_EQ(typed.cadence_battery_pct, from_json.cadence_battery_pct);
    }
  }

  SensorState s;
  apply_slot_status(s, SlotStatus{.slot = Slot::cadence,
                                  .device_name = "",
                                  .state = SlotState::idle,
                                  .detail = "已断开",
                                  .can_control = false,
                                  .received_at_ms = t0});
  // Pins the whole text for a slot that has not sent a packet: the count is 0, the empty name
  // stays an empty text, and the detail, which means disconnected, is written as plain UTF-8
  // without escapes.
  EXPECT_EQ(s.sensor_status.json()["cadence"].dump(),
            R"({"packetCount":0,"status":{"canControl":false,"detail":"已断开","name":"","sensor":"cadence",)"
            R"("state":"idle","time":1765000000000,"type":"status"}})");
}

}  // namespace
}  // namespace torvi::sensors

namespace torvi::sensors {
namespace {

// Several packets often share a second, so the text of a second may be kept between them; the
// milliseconds must still be each packet's own.
TEST(DecodeSensorPacket, RecordTimeTextFollowsEveryMillisecond) {
  SensorState s;
  const Json event = Json{{"type", "packet"},
                          {"sensor", "heart"},
                          {"service", "180d"},
                          {"characteristic", "2a37"},
                          {"data", "0048"}};
  // The order matters: two times in one second, two in the next, a jump back by 200 days, then a
  // return to the second left before. Each step checks that a kept text is reused or replaced
  // correctly.
  for (const std::int64_t at :
       {t0 + 5, t0 + 999, t0 + 1000, t0 + 1042, t0 - std::int64_t{86'400'000} * 200 + 7, t0 + 1043}) {
    SCOPED_TRACE(at);
    const auto r = decode_sensor_packet(s, event, at);
    ASSERT_TRUE(r);
    EXPECT_EQ(record_of(r)["iso"], rfc3339_local_ms(at));
    EXPECT_EQ(record_of(r)["ts"], at);
  }
  // A time the calendar cannot show is written as the current time.
  const auto far = decode_sensor_packet(s, event, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(far);
  // The test does not know the exact current time, so it looks only at the century.
  EXPECT_EQ(record_of(far)["iso"].get<std::string>().substr(0, 2), "20");
}

}  // namespace
}  // namespace torvi::sensors

namespace torvi::sensors {
namespace {

// Replayed files may carry any time stamp: the signed windows saturate instead
// of overflowing (UBSan would stop the test otherwise).
TEST(SampleWindows, ExtremeTimesNeitherOverflowNorCount) {
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The true difference is 2^64 - 1, about twice what the type can hold, so it stops at the
  // largest value; the line below is the same case with the opposite sign.
  EXPECT_EQ(signed_age_ms(max, min), max);
  EXPECT_EQ(signed_age_ms(min, max), min);
  SampleQueue q{{min, 100.0}, {max, 200.0}};
  // The sample at min gets the largest possible age and falls out, which leaves the 200. A wrapped
  // difference of -1 would have let it count.
  EXPECT_EQ(power_3s(q, max), std::optional<double>(200.0));
  EXPECT_EQ(power_3s(q, min), std::optional<double>(150.0));  // both lie "ahead" of now
  prune_window(q, max, 32000);
  // Pruning works with the same saturated age, so it removes the old sample and keeps the one
  // stamped now.
  ASSERT_EQ(q.size(), 1U);
  // Freshness takes the age as an unsigned difference, which wraps here; the
  // trackers only have to stay defined.
  CrankTracker t;
  update_crank_cadence(t, 1, 1, max);
  // Unsigned, min - max wraps to 1, so the jump back looks like one millisecond forward. The
  // result is left unchecked for that reason.
  update_crank_cadence(t, 2, 1025, min);
  WheelTracker w;
  update_wheel_rate(w, 1, 1, min);
  update_wheel_rate(w, 2, 1025, max);
  // Unsigned, max - min is 2^64 - 1 ms, far more than the 4500 ms gap, so the second reading
  // restarts the tracker and no rate comes of it.
  EXPECT_FALSE(w.valid_rate());
}

}  // namespace
}  // namespace torvi::sensors
