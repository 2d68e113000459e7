/*
 * Checks how the stored sensor state becomes the numbers shown live: which source supplies power,
 * cadence and speed, how old a reading may be, and when the rider counts as active. Tests fill a
 * SensorState directly and ask merged_metrics, detect_riding_activity or trainer_readings for the
 * answer at a given clock, so ages are exact to the millisecond. The last group writes
 * live_sensor_values as JSON text and parses it back. There, unlike in merged_metrics, a stale
 * power stays visible until a status packet clears its sensor.
 */
#include "app/sensors/live_metrics.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace torvi::sensors {
namespace {

// A fixed clock in milliseconds; readings are placed relative to it, so no result depends on when
// the tests run.
constexpr std::int64_t now = 1'765'000'000'000;

// Sets the latest value, its time and the sample history together: the current power comes from
// the first two, while the averages are built from the samples. A test that sets just one part
// gets a state in which they disagree.
void set_trainer_power(SensorState& s, double watts, std::int64_t at) {
  s.trainer_power = watts;
  s.trainer_power_ms = at;
  s.trainer_power_samples.push_back({at, watts});
}

void set_meter_power(SensorState& s, double watts, std::int64_t at) {
  s.meter_power = watts;
  s.meter_power_ms = at;
  s.meter_power_samples.push_back({at, watts});
}

// A reading that arrived after the reader took its clock (while it waited
// for the ride's lock) is fresh, as one just before is.
TEST(Freshness, TheLimitHoldsEitherWayAndIsInclusive) {
  struct Case {
    const char* name;
    std::int64_t received_ms;
    std::int64_t now_ms;
    bool fresh;
  };
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The age is judged by its size in either direction, up to 4500 ms inclusive. A receive time of
  // 0 means never received, so it is refused even at clock 4000, where the difference alone would
  // pass. In the last row, max minus -max does not fit in 64 bits, so a plain subtraction would
  // overflow.
  const Case cases[] = {
      {"at the limit", now - 4500, now, true},
      {"past the limit", now - 4501, now, false},
      {"a millisecond after the reader's clock", now + 1, now, true},
      {"ahead by the limit", now + 4500, now, true},
      {"ahead past the limit (a clock set back)", now + 4501, now, false},
      {"never received", 0, 4000, false},
      {"a difference past 64 bits", max, -max, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(received_within(c.received_ms, c.now_ms, value_fresh_ms), c.fresh);
  }
}

TEST(MergedMetrics, FreshTrainerWinsThenThePowerMeter) {
  SensorState s;
  // Exactly at the limit, so the trainer still wins although the meter's reading is much newer:
  // sources are ranked, not compared by age.
  set_trainer_power(s, 250.0, now - 4500);
  set_meter_power(s, 180.0, now - 100);
  LiveMetrics m = merged_metrics(s, now);
  EXPECT_EQ(m.power_w, std::optional<double>(250.0));
  EXPECT_EQ(m.power_source, std::optional<std::string_view>("trainer"));
  EXPECT_EQ(m.power_sample_ms, std::optional<std::int64_t>(now - 4500));

  m = merged_metrics(s, now + 1);  // trainer now 4501 ms old
  EXPECT_EQ(m.power_w, std::optional<double>(180.0));
  EXPECT_EQ(m.power_source, std::optional<std::string_view>("power"));
  EXPECT_EQ(m.power_sample_ms, std::optional<std::int64_t>(now - 100));

  m = merged_metrics(SensorState{}, now);
  EXPECT_FALSE(m.power_w || m.power_source || m.power_sample_ms || m.power_3s_w || m.power_10s_w ||
               m.power_30s_w);
}

TEST(MergedMetrics, FreshTrainerAtZeroHidesAPowerMeter) {
  SensorState s;
  // Zero watts is a reading, not a missing one, so the meter's 200 W stays hidden. With no cadence
  // yet, those 200 W do not count as riding either.
  set_trainer_power(s, 0.0, now - 200);
  set_meter_power(s, 200.0, now - 100);
  EXPECT_EQ(merged_metrics(s, now).power_w, std::optional<double>(0.0));
  EXPECT_EQ(merged_metrics(s, now).power_source, std::optional<std::string_view>("trainer"));
  // The activity check then goes on to the cadence.
  EXPECT_FALSE(detect_riding_activity(s, now));
  s.trainer_cadence = 85.0;
  s.trainer_cadence_ms = now - 300;
  EXPECT_TRUE(detect_riding_activity(s, now));
}

TEST(MergedMetrics, MeansUseSignedWindowsFromTheNewestSample) {
  SensorState s;
  s.trainer_power = 151.0;
  s.trainer_power_ms = now;
  // The windows reach back 3200, 10200 and 30200 ms, ends included, and each edge has one sample
  // on it and one a millisecond outside. Taking in the 400 W sample would turn the 3 s mean of
  // (150 + 151) / 2 into 701 / 3, about 234.
  s.trainer_power_samples = {{now - 30201, 1000.0}, {now - 30200, 90.0}, {now - 10201, 700.0},
                             {now - 10200, 110.0},  {now - 3201, 400.0}, {now - 3200, 150.0},
                             {now, 151.0}};
  const LiveMetrics m = merged_metrics(s, now);
  EXPECT_EQ(m.power_3s_w, std::optional<double>(151.0));   // 150.5 rounds up
  EXPECT_EQ(m.power_10s_w, std::optional<double>(203.0));  // (110 + 400 + 150 + 151) / 4 = 202.75
  EXPECT_EQ(m.power_30s_w, std::optional<double>(267.0));  // 1601 / 6 = 266.83
}

TEST(MergedMetrics, CadenceFromTrainerThenFreshestCrank) {
  SensorState s;
  // The two crank trackers compete by their last valid time and may be up to 5500 ms old, against
  // 4500 ms for the trainer's own cadence, which wins whenever it is fresh, even over a newer
  // crank.
  s.meter_crank.rpm = 70.0;
  s.meter_crank.last_valid_ms = now - 2000;
  s.cadence_csc_crank.rpm = 90.0;
  s.cadence_csc_crank.last_valid_ms = now - 1000;
  EXPECT_EQ(merged_metrics(s, now).cadence_rpm, std::optional<double>(90.0));
  s.cadence_csc_crank.last_valid_ms = now - 2000;  // a tie goes to the later tracker
  EXPECT_EQ(merged_metrics(s, now).cadence_rpm, std::optional<double>(90.0));
  EXPECT_EQ(merged_metrics(s, now + 3500).cadence_rpm, std::optional<double>(90.0));  // 5500 ms allowed
  EXPECT_FALSE(merged_metrics(s, now + 3501).cadence_rpm);

  s.trainer_cadence = 60.0;
  s.trainer_cadence_ms = now - 4500;
  EXPECT_EQ(merged_metrics(s, now).cadence_rpm, std::optional<double>(60.0));
}

TEST(MergedMetrics, HeartValuesOnlyWhileFresh) {
  SensorState s;
  s.heart_rate = 140.0;
  s.heart_rate_ms = now - 4500;
  // The RR value has no time of its own here; it appears and disappears with the heart rate's
  // time.
  s.last_rr = 430.0;
  LiveMetrics m = merged_metrics(s, now);
  EXPECT_EQ(m.heart_rate_bpm, std::optional<double>(140.0));
  EXPECT_EQ(m.rr_ms, std::optional<double>(430.0));
  EXPECT_EQ(m.heart_rate_sample_ms, std::optional<std::int64_t>(now - 4500));
  EXPECT_FALSE(m.rmssd_ms);
  m = merged_metrics(s, now + 1);
  EXPECT_FALSE(m.heart_rate_bpm || m.rr_ms || m.heart_rate_sample_ms);
}

TEST(MergedMetrics, BalanceAndCrankTotalsNeedAFreshPowerMeter) {
  SensorState s;
  // Meter power 5000 ms old is past the limit, and that alone hides the balance, although the
  // balance itself is one second old.
  set_meter_power(s, 200.0, now - 5000);
  s.balance_left = 48.5;
  s.balance_ms = now - 1000;
  s.meter_crank_revolutions = 1234;
  s.meter_energy_kj = 56;
  LiveMetrics m = merged_metrics(s, now);
  EXPECT_FALSE(m.balance_left_pct || m.crank_revs || m.energy_kj);

  s.meter_power_ms = now - 100;
  m = merged_metrics(s, now);
  EXPECT_EQ(m.balance_left_pct, std::optional<double>(48.5));
  EXPECT_EQ(m.crank_revs, std::optional<std::uint16_t>(1234));
  EXPECT_EQ(m.energy_kj, std::optional<std::uint16_t>(56));
  // The balance also has its own age limit: at 5501 ms it is gone even with fresh meter power.
  s.balance_ms = now - 5501;
  EXPECT_FALSE(merged_metrics(s, now).balance_left_pct);
}

TEST(MergedMetrics, SpeedFromTrainerThenWheels) {
  SensorState s;
  s.power_csc_wheel.revs_per_second = 5.0;
  s.power_csc_wheel.revs_valid = true;
  s.power_csc_wheel.last_packet_ms = now - 100;
  // 2100 is the circumference in mm used until one is set: 2100 * 5 = 10500 mm/s, times 0.0036 =
  // 37.8 km/h.
  EXPECT_DOUBLE_EQ(*merged_metrics(s, now).speed_kmh, 2100 * 5.0 * 0.0036);

  // This wheel outranks the other by position, not by age: it is 4500 ms old against 100 ms and
  // still supplies the speed.
  s.cadence_csc_wheel.revs_per_second = 6.0;
  s.cadence_csc_wheel.revs_valid = true;
  s.cadence_csc_wheel.last_packet_ms = now - 4500;
  // The optionals compare exactly, so the expected value is written as a product; a literal 45.36
  // could differ in the last bit.
  EXPECT_EQ(merged_metrics(s, now).speed_kmh,
            std::optional<double>(2100 * 6.0 * 0.0036));  // 45.36, unrounded

  s.wheel_circumference_mm = 2000;
  EXPECT_EQ(merged_metrics(s, now).speed_kmh, std::optional<double>(2000 * 6.0 * 0.0036));

  s.cadence_csc_wheel.revs_valid = false;  // a rate above the limit does not count
  EXPECT_EQ(merged_metrics(s, now).speed_kmh, std::optional<double>(2000 * 5.0 * 0.0036));

  s.trainer_speed = 31.2;
  s.trainer_speed_ms = now - 10;
  EXPECT_EQ(merged_metrics(s, now).speed_kmh, std::optional<double>(31.2));
}

TEST(DetectRidingActivity, FirstFreshSourceDecides) {
  SensorState s;
  EXPECT_FALSE(detect_riding_activity(s, now));

  set_meter_power(s, 150.0, now - 100);
  EXPECT_TRUE(detect_riding_activity(s, now));
  // A fresh speed settles the question in both directions: 0.8 km/h means not riding and 1.0 means
  // riding. Zero power, by contrast, lets the check go on to the cadence.
  s.trainer_speed = 0.8;
  s.trainer_speed_ms = now - 100;
  EXPECT_FALSE(detect_riding_activity(s, now));  // slow trainer speed decides despite 150 W
  s.trainer_speed = 1.0;
  EXPECT_TRUE(detect_riding_activity(s, now));

  SensorState wheel;
  wheel.cadence_csc_wheel.revs_per_second = 0.0;
  wheel.cadence_csc_wheel.revs_valid = true;
  wheel.cadence_csc_wheel.last_packet_ms = now;
  set_meter_power(wheel, 150.0, now);
  EXPECT_FALSE(detect_riding_activity(wheel, now));  // a stopped wheel decides

  SensorState crank;
  crank.power_csc_crank.rpm = 0.0;
  crank.power_csc_crank.last_valid_ms = now;
  EXPECT_FALSE(detect_riding_activity(crank, now));
  crank.power_csc_crank.rpm = 40.0;
  EXPECT_TRUE(detect_riding_activity(crank, now));
}

TEST(TrainerReadings, EachValueOnlyWhenFresh) {
  SensorState s;
  EXPECT_FALSE(trainer_readings(s, now));
  // One fresh value is enough for a result. The power is a millisecond too old, so it is left
  // empty while the cadence is still given.
  s.trainer_cadence = 88.0;
  s.trainer_cadence_ms = now - 4500;
  s.trainer_power = 200.0;
  s.trainer_power_ms = now - 4501;
  const auto r = trainer_readings(s, now);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->power_w);
  EXPECT_EQ(r->cadence_rpm, std::optional<double>(88.0));
}

// The "live" object as the sensor document writes it.
Json live_sensor_json(const SensorState& s, std::int64_t at) {
  // Goes through the real writer and back so that the written text is what gets checked. The flush
  // must come before the parse, since output still held in the buffer would be missing from the
  // text.
  std::string text;
  TextOut out(text);
  append_json_value(out, live_sensor_values(s, at));
  out.flush();
  return Json::parse(text);
}

TEST(LiveSensorJson, KeysAndFreshValues) {
  SensorState s;
  // Power is passed on as 249.6, but its 3 s mean is rounded to 250.0, and the cadence 89.5
  // becomes 90.0. Values that were not received appear as null instead of being left out.
  set_trainer_power(s, 249.6, now - 100);
  s.trainer_cadence = 89.5;
  s.trainer_cadence_ms = now - 100;
  s.heart_rate = 142.0;
  s.heart_rate_ms = now - 100;
  s.heart_battery_pct = 80;
  const Json live = live_sensor_json(s, now);
  EXPECT_EQ(live.dump(),
            R"({"balanceLeft":null,"cadence":90.0,"cadenceBattery":null,"heartBattery":80,"heartFresh":true,)"
            R"("heartRate":142.0,"power":249.6,"power3s":250.0,"powerBattery":null,"powerFresh":true})");
}

TEST(LiveSensorJson, StaleTrainerKeepsItsLastValuesUntilSearching) {
  SensorState s;
  set_meter_power(s, 120.0, now - 20000);
  // Ten samples 500 ms apart, 200 to 209 W; the newest lies 4500 ms after the first. Ten seconds
  // later both sources are stale, yet the trainer's last value is shown and powerFresh alone tells
  // that it is old. The mean is measured back from the newest sample, not from the clock.
  for (int i = 0; i < 10; ++i) set_trainer_power(s, 200.0 + i, now - 20000 + i * 500);
  const std::int64_t later = now - 20000 + 4500 + 10000;  // ten seconds after the trainer stopped
  Json live = live_sensor_json(s, later);
  EXPECT_EQ(live["powerFresh"], false);
  EXPECT_EQ(live["power"], 209.0);
  // Samples within 3200 ms of the newest: 203 ... 209, mean 206.
  EXPECT_EQ(live["power3s"], 206.0);

  // The searching status drops the trainer's values, so the meter's 120 W shows through although
  // it is 14.5 s old. The idle status for the meter then clears that too, leaving null.
  Json searching{{"type", "status"}, {"sensor", "trainer"}, {"state", "searching"}};
  decode_sensor_packet(s, searching, later);
  live = live_sensor_json(s, later);
  EXPECT_EQ(live["power"], 120.0);
  EXPECT_EQ(live["power3s"], 120.0);

  decode_sensor_packet(s, Json{{"type", "status"}, {"sensor", "power"}, {"state", "idle"}}, later);
  live = live_sensor_json(s, later);
  EXPECT_TRUE(live["power"].is_null());
  EXPECT_TRUE(live["power3s"].is_null());
  EXPECT_TRUE(live["heartRate"].is_null());
  EXPECT_EQ(live["heartFresh"], false);
}

}  // namespace
}  // namespace torvi::sensors
