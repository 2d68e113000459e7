/*
 * Drives the ride tick through the replay clock and checks what the recorder keeps in memory and
 * leaves on disk. Moving the clock to a packet's time runs the ticks that fell due, a second
 * apart; the packet is ingested only after that. An armed, moving ride gets one CSV row per tick,
 * and the tick that reaches the route's end parks it. The later tests check the clock's own
 * schedule and limits, then swap the recorder's file calls for failing ones to see that a tick can
 * be retried.
 */
#include "app/app/runtime/ride_tick.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "app/app/runtime/replay_clock.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/recorder/ride_csv.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"

namespace torvi::app {
namespace {

// Feeds one trainer packet at `t` as the replay ingest does: clock first.
void replay_packet(RideRuntime& runtime, std::int64_t t) {
  // Ticks due up to `t` run on the data known before this packet. A failed assertion here leaves
  // only this helper; the calling test goes on.
  ASSERT_TRUE(advance_replay_clock(runtime, t, std::nullopt));
  ASSERT_TRUE(recorder::ingest_packet(runtime.recorder, runtime.sensors, trainer_packet(), t));
}

using RideTickTest = RuntimeTest;

TEST_F(RideTickTest, ten_replayed_seconds_at_200_watts) {
  recorder::arm_recording(runtime_.recorder);
  // 41 packets 250 ms apart span 0 to 10 s. The first sets the next tick to 1 s later, so ticks
  // fall at 1, 2, ... 10 s and give ten rows.
  for (int i = 0; i <= 40; ++i) replay_packet(runtime_, replay_t0 + i * 250);

  // The rows can be read while the recorder still has the file open: each tick writes its row out.
  auto csv = recorder::read_ride_csv(dir_.path() / csv_name(), "x");
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->rows.size(), 10u);
  for (const auto& row : csv->rows) {
    EXPECT_EQ(row.power_w, 200.0);
    EXPECT_EQ(row.cadence_rpm, 90.0);
    EXPECT_EQ(row.speed_kmh, 34.0);
  }
  EXPECT_EQ(csv->rows.front().timestamp_ms, replay_t0 + 1000);
  EXPECT_EQ(csv->rows.front().elapsed_s, 1.0);  // the first packet started the ride
  // 34 km/h for 10 s is 0.0944 km, kept to three decimals.
  EXPECT_EQ(csv->rows.back().total_distance_km, 0.094);
  EXPECT_EQ(csv->route_id, "strava-flat");
  EXPECT_TRUE(
      read(csv_name()).starts_with(std::string(recorder::utf8_bom) + std::string(recorder::ride_csv_header)));

  EXPECT_EQ(ride_status_json(runtime_, nullptr)["state"], "recording");
  // Closing writes out the raw-log lines still buffered. The last packet came after the last tick,
  // so without this its line would be missing from the 41.
  ASSERT_TRUE(recorder::close_recording_files(runtime_.recorder));
  const std::string log = read(runtime_.recorder.session_id + ".jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 41);
  EXPECT_EQ(runtime_.recorder.packet_count, 41u);
}

TEST_F(RideTickTest, nothing_moves_or_records_unless_armed_and_moving) {
  replay_packet(runtime_, replay_t0);
  replay_packet(runtime_, replay_t0 + 3000);  // not armed
  // The clock moves on with no packet, so the newest data stays that of 3 s. Arming at 9 s makes
  // 10 s the first armed tick, when that data is already 7 s old.
  ASSERT_TRUE(advance_replay_clock(runtime_, replay_t0 + 9000, std::nullopt));
  EXPECT_EQ(runtime_.recorder.total_distance_km, 0.0);
  recorder::arm_recording(runtime_.recorder);
  ASSERT_TRUE(advance_replay_clock(runtime_, replay_t0 + 20000, std::nullopt));  // armed, data gone stale
  EXPECT_EQ(runtime_.recorder.csv_row_count, 0u);
  EXPECT_EQ(runtime_.recorder.speed_kmh, 0.0);
  // Not even an empty CSV appears: the file is made only once there is a row to write.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / csv_name()));
}

TEST_F(RideTickTest, the_route_end_parks_the_ride) {
  // A route of 20 m replaces the fixture's under the same id, so the ride ends within the five
  // seconds replayed.
  runtime_.routes.insert_or_assign("strava-flat", flat_route("strava-flat", 0.02));
  recorder::arm_recording(runtime_.recorder);
  for (int i = 0; i <= 20; ++i) replay_packet(runtime_, replay_t0 + i * 250);
  EXPECT_TRUE(runtime_.recorder.pending_save);
  EXPECT_EQ(runtime_.recorder.total_distance_km, 0.02);
  // At about 9.4 m a second the rider is at 18.9 m after two ticks; the third would pass 20 m and
  // is cut to the route's length. The ticks at 4 and 5 s add no row to the parked ride.
  EXPECT_EQ(runtime_.recorder.csv_row_count, 3u);  // 34 km/h covers 20 m in the third second
  EXPECT_TRUE(
      read("pending-ride.json")
          .starts_with("{\"session_id\":\"" + runtime_.recorder.session_id + "\",\"route\":\"strava-flat\""));

  // A restart brings the parked ride back.
  start_first_session(runtime_, replay_t0);
  EXPECT_TRUE(runtime_.recorder.pending_save);  // restored from the file
}

TEST_F(RideTickTest, workout_fields_only_for_a_running_erg_workout) {
  recorder::arm_recording(runtime_.recorder);
  native_workout::WorkoutSnapshot running;
  running.state = native_workout::WorkoutState::Running;
  running.mode = native_workout::WorkoutMode::Erg;
  running.target_w = 180;
  running.stage_name = "热身";
  running.workout_id = "w";
  // The comma and the quotes check that the name survives CSV quoting and reading back.
  running.workout_name = "A, \"B\"";
  running.route_id = "strava-flat";
  runtime_.workout_snapshot = running;
  replay_packet(runtime_, replay_t0);
  replay_packet(runtime_, replay_t0 + 1000);
  // The row for the first second is already written in Erg mode; the change reaches only the tick
  // at 2 s.
  runtime_.workout_snapshot.edit(
      [](native_workout::WorkoutSnapshot& w) { w.mode = native_workout::WorkoutMode::Slope; });
  replay_packet(runtime_, replay_t0 + 2000);
  auto csv = recorder::read_ride_csv(dir_.path() / csv_name(), "x");
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->rows.size(), 2u);
  EXPECT_EQ(csv->rows[0].workout_target_w, 180.0);
  EXPECT_EQ(csv->rows[0].workout_name, "A, \"B\"");
  EXPECT_EQ(csv->rows[0].workout_stage, "热身");
  EXPECT_EQ(csv->rows[1].workout_target_w, std::nullopt);
  EXPECT_EQ(csv->rows[1].workout_id, std::nullopt);
  // Torque is power over angular speed: 90 rpm is 9.425 rad/s, and 200 W / 9.425 = 21.22 Nm.
  EXPECT_EQ(csv->rows[0].torque_nm, 21.22);
}

TEST_F(RideTickTest, lap_end_and_busy_helpers) {
  runtime_.recorder.repeat_route = true;
  // 0.3 m short of 5 km is too near to stop at, so the end moves one lap on, to 10 km.
  runtime_.recorder.total_distance_km = 4.9997;
  set_route_lap_end(runtime_, true);
  EXPECT_EQ(runtime_.recorder.end_distance_km, 10.0);
  runtime_.recorder.total_distance_km = 6.0;
  set_route_lap_end(runtime_, true);  // still ahead: stays
  EXPECT_EQ(runtime_.recorder.end_distance_km, 10.0);
  set_route_lap_end(runtime_, false);
  EXPECT_EQ(runtime_.recorder.end_distance_km, std::nullopt);
  runtime_.recorder.total_distance_km = 10.0;
  set_route_lap_end(runtime_, true, 20.0);  // the lap end the rider agreed to
  EXPECT_EQ(runtime_.recorder.end_distance_km, 20.0);
  set_route_lap_end(runtime_, false);

  EXPECT_FALSE(workout_is_busy(runtime_));
  native_workout::WorkoutSnapshot owing_release;
  // A workout whose release is unconfirmed still counts as busy, though it no longer runs.
  owing_release.state = native_workout::WorkoutState::ReleaseUnconfirmed;
  runtime_.workout_snapshot = owing_release;
  EXPECT_TRUE(workout_is_busy(runtime_));
  runtime_.profile = RiderProfile{.ftp_w = 250.5};
  // The profile sets only the FTP; the weight reads as 70 kg.
  EXPECT_EQ(profile_weight_kg(runtime_), 70.0);
  EXPECT_EQ(profile_ftp(runtime_), 250.5);
}

// A page a second behind the rider tells the next lap's end when this one is
// about to be passed; the switch meets the end told while it is still ahead.
TEST(SlopeLapEnd, MeetsTheLapEndToldWhileItIsAhead) {
  struct Case {
    const char* name;
    double ridden_km;
    std::optional<double> told_km;
    double end_km;
  };
  // Laps are 0.4 km, so lap ends are 0.4, 0.8, 1.2 and so on. A told end counts only if it is a
  // lap end, at least half a metre ahead and no further than the next lap's; otherwise the end is
  // worked out from the distance ridden.
  const Case cases[] = {
      {"the end of the current lap", 0.41, std::nullopt, 0.8},
      {"the next lap's when the end is under half a metre ahead", 0.7996, std::nullopt, 1.2},
      {"the told end of this lap", 0.41, 0.8, 0.8},
      {"the told next lap's end, the rider still short of this one", 0.797, 1.2, 1.2},
      {"the told next lap's end, the rider past this one", 0.803, 1.2, 1.2},
      {"a told end the rider has passed", 0.803, 0.8, 1.2},
      {"a told end the rider reaches within half a metre", 0.7998, 0.8, 1.2},
      {"a told end that is no lap end", 0.41, 0.75, 0.8},
      {"a told end two laps further", 0.41, 1.6, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Multiples of 0.4 are not exact in binary, hence the tolerance.
    EXPECT_NEAR(slope_lap_end_km(c.ridden_km, 0.4, c.told_km), c.end_km, 1e-9);
  }
}

TEST_F(RideTickTest, replay_clock_schedule) {
  struct Step {
    std::int64_t t;
    std::optional<std::int64_t> start;
    bool accepted;
    std::optional<std::int64_t> next_after;
  };
  const std::int64_t t = replay_t0;
  // The steps share one clock, so their order matters. Equal times are accepted, earlier ones
  // refused, and a jump may be 86400000 ms, a full day, but not 1 ms more. Ticks stay on whole
  // seconds counted from `t`: after the last step the time is t + 86402300 and the next tick t +
  // 86403000.
  const Step steps[] = {
      {t, std::nullopt, true, t + 1000},
      {t + 500, std::nullopt, true, t + 1000},
      {t + 2300, std::nullopt, true, t + 3000},
      {t + 2300, std::nullopt, true, t + 3000},
      {t + 2299, std::nullopt, false, t + 3000},
      {t + 2300 + 86400001, std::nullopt, false, t + 3000},
      {t + 2300 + 86400000, std::nullopt, true, t + 2300 + 86400000 + 700},
  };
  for (const Step& s : steps) {
    auto result = advance_replay_clock(runtime_, s.t, s.start);
    EXPECT_EQ(result.has_value(), s.accepted) << s.t - t;
    if (!result) {
      EXPECT_EQ(result.error().message, "回放时间戳无效或乱序。");
    }
    // A refused time leaves the schedule as it was.
    EXPECT_EQ(runtime_.replay_clock->next_tick_ms, s.next_after) << s.t - t;
  }
}

TEST_F(RideTickTest, replay_clock_start_tick_window_and_range) {
  struct Case {
    std::int64_t t;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> next;  // none: refused
  };
  const std::int64_t t = replay_t0;
  // A start within the window sets the second the ticks fall on: t + 999 becomes the first tick
  // itself. A start of t - 1001 is outside it and ignored; taken, it would have put the next tick
  // at t + 999 instead of t + 1000.
  for (const Case& c :
       {Case{t, t - 1000, t + 1000}, Case{t, t - 1001, t + 1000}, Case{t, t + 1000, t + 1000},
        Case{t, t + 999, t + 999}, Case{0, std::nullopt, std::nullopt}, Case{-5, std::nullopt, std::nullopt},
        Case{4102444800001, std::nullopt, std::nullopt}, Case{4102444800000, std::nullopt, 4102444801000}}) {
    // Each case needs a fresh clock, or times such as 0 would be refused for running backwards
    // rather than for their range.
    runtime_.replay_clock.emplace();
    auto result = advance_replay_clock(runtime_, c.t, c.start);
    EXPECT_EQ(result.has_value(), c.next.has_value()) << c.t;
    EXPECT_EQ(runtime_.replay_clock->next_tick_ms, c.next) << c.t;
  }
}

// Writes that fail: the next `fail_next` ones, and every one to `broken_fd`.
struct FailingWrites {
  // The file calls are plain function pointers without state of their own, so the switches are
  // static and outlast a test.
  static inline int fail_next = 0;
  static inline int broken_fd = -1;
  static ssize_t write(int fd, const void* data, size_t size) {
    // A write to `broken_fd` also uses up one of `fail_next` while that is above zero.
    if (fail_next > 0 || fd == broken_fd) {
      if (fail_next > 0) --fail_next;
      errno = EIO;
      return -1;
    }
    return ::write(fd, data, size);
  }
  static const FileCalls& calls() {
    // The recorder keeps a pointer to the table, so it has to outlive the recorder.
    static const FileCalls table = [] {
      FileCalls c = system_file_calls();
      c.write = &FailingWrites::write;
      return c;
    }();
    return table;
  }
};

TEST_F(RideTickTest, a_failed_tick_is_retried_without_a_second_row_for_any_second) {
  recorder::arm_recording(runtime_.recorder);
  replay_packet(runtime_, replay_t0);
  replay_packet(runtime_, replay_t0 + 1000);  // first row written; its CSV stays open
  runtime_.recorder.calls = &FailingWrites::calls();
  FailingWrites::fail_next = 2;  // the raw log's lines, then the row
  ASSERT_TRUE(
      recorder::ingest_packet(runtime_.recorder, runtime_.sensors, trainer_packet(), replay_t0 + 1500));
  // Two ticks are due, at 2 and 3 s. The first fails and stops the advance, so the second is not
  // run ahead of it.
  auto failed = advance_replay_clock(runtime_, replay_t0 + 3000, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(runtime_.replay_clock->next_tick_ms, replay_t0 + 2000);  // the failed second is still due

  // The same time is accepted again, and both owed seconds are written now, each under its own
  // stamp.
  ASSERT_TRUE(advance_replay_clock(runtime_, replay_t0 + 3000, std::nullopt));
  auto csv = recorder::read_ride_csv(dir_.path() / csv_name(), "x");
  ASSERT_TRUE(csv);
  std::vector<std::int64_t> stamps;
  for (const auto& row : csv->rows) stamps.push_back(*row.timestamp_ms);
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{replay_t0 + 1000, replay_t0 + 2000, replay_t0 + 3000}));
  EXPECT_EQ(runtime_.recorder.csv_row_count, 3u);
}

TEST_F(RideTickTest, a_failing_raw_log_does_not_keep_the_ride_from_ending_at_the_finish) {
  runtime_.routes.insert_or_assign("strava-flat", flat_route("strava-flat", 0.02));
  recorder::arm_recording(runtime_.recorder);
  replay_packet(runtime_, replay_t0);
  ASSERT_TRUE(runtime_.recorder.jsonl);
  // The first packet opened the raw log, so its descriptor is known; the CSV has another one and
  // keeps working.
  FailingWrites::broken_fd = runtime_.recorder.jsonl->file.get();
  runtime_.recorder.calls = &FailingWrites::calls();
  bool failed = false;
  for (int i = 1; i <= 20; ++i) {
    const std::int64_t t = replay_t0 + i * 250;
    // `replay_packet` would fail the test on a clock error; here errors are expected, so they are
    // noted and the replay goes on.
    if (!advance_replay_clock(runtime_, t, std::nullopt)) failed = true;
    ASSERT_TRUE(recorder::ingest_packet(runtime_.recorder, runtime_.sensors, trainer_packet(), t));
  }
  EXPECT_TRUE(failed);  // the lost packets are reported
  EXPECT_TRUE(runtime_.recorder.pending_save);
  EXPECT_EQ(runtime_.recorder.csv_row_count, 3u);
  // Descriptor numbers are reused, so a value left here could break a later test's file.
  FailingWrites::broken_fd = -1;
}

}  // namespace
}  // namespace torvi::app
