#include "app/app/handlers/live_state.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/app/runtime/replay_clock.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/native_workout/workout_engine.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/routes/ride_physics.hpp"
#include "app/routes/route_library.hpp"
#include "app/support/json_text.hpp"
#include "app/support/number_text.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"

namespace torvi::handlers {
namespace {

using Json = nlohmann::json;

// The document as it was built before it was written directly: a JSON tree
// assembled from the ride runtime, then dumped. The direct writer must give
// these bytes for every state.
namespace tree_built {

Json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

Json old_live_sensors(const sensors::SensorState& s, std::int64_t now_ms) {
  const sensors::LiveMetrics m = sensors::merged_metrics(s, now_ms);
  std::optional<double> power = m.power_w;
  if (!power) power = s.trainer_power ? s.trainer_power : s.meter_power;
  std::optional<double> power_3s = m.power_3s_w;
  if (!power_3s) {
    const sensors::SampleQueue& samples = s.trainer_power ? s.trainer_power_samples : s.meter_power_samples;
    if (!samples.empty()) power_3s = sensors::window_mean(samples, samples.back().time_ms, 3200);
  }
  if (power_3s) power_3s = round_half_away(*power_3s);
  const std::optional<double> heart = m.heart_rate_bpm ? m.heart_rate_bpm : s.heart_rate;
  const std::optional<double> cadence =
      m.cadence_rpm ? std::optional<double>(round_half_away(*m.cadence_rpm)) : std::nullopt;
  auto battery = [](const std::optional<std::uint8_t>& pct) { return pct ? Json(*pct) : Json(nullptr); };
  return Json{{"power", number_or_null(power)},
              {"power3s", number_or_null(power_3s)},
              {"powerFresh", m.power_w.has_value()},
              {"heartRate", number_or_null(heart)},
              {"heartFresh", m.heart_rate_bpm.has_value()},
              {"cadence", number_or_null(cadence)},
              {"balanceLeft", number_or_null(m.balance_left_pct)},
              {"heartBattery", battery(s.heart_battery_pct)},
              {"powerBattery", battery(s.power_battery_pct)},
              {"cadenceBattery", battery(s.cadence_battery_pct)}};
}

std::optional<double> rounded_mean(const recorder::SummaryGroup& group, double k) {
  if (group.count == 0) return std::nullopt;
  return round_half_up(group.sum / static_cast<double>(group.count), k);
}

bool sensor_activity(const sensors::SensorState& s, std::int64_t now_ms) {
  for (std::int64_t t : {s.trainer_data_ms, s.meter_power_ms, s.heart_rate_ms,
                         s.power_csc_wheel.last_packet_ms, s.power_csc_crank.last_packet_ms,
                         s.cadence_csc_wheel.last_packet_ms, s.cadence_csc_crank.last_packet_ms}) {
    if (t > 0 && t <= now_ms && now_ms - t <= 4500) return true;
  }
  return false;
}

Json old_recorder_status(const Json& strava_upload, const recorder::RideRecorder& recorder,
                         const sensors::SensorState& sensors, std::int64_t status_ms,
                         const routes::Route& route) {
  const recorder::LapPosition lap = recorder::route_lap_position(recorder, route);
  const auto position = recorder::track_position_at(route, lap.km);
  bool moving = false;
  std::string_view state;
  if (recorder.armed && !recorder.finished &&
      (sensors::detect_riding_activity(sensors, status_ms) || recorder.pending_save)) {
    moving = !recorder.pending_save;
    state = recorder.pending_save ? "pending_save" : "recording";
  } else if (recorder.armed && !recorder.finished) {
    state = recorder.start_ms || sensor_activity(sensors, status_ms) ? "paused" : "idle";
  } else if (recorder.pending_save) {
    state = "pending_save";
  } else {
    state = recorder.finished ? "finished" : "idle";
  }
  Json telemetry = Json::object();
  telemetry["powerSource"] = recorder.power_source ? Json(*recorder.power_source) : Json(nullptr);
  telemetry["speedKmh"] = number_or_null(recorder.speed_kmh);
  telemetry["trainerSpeedKmh"] = sensors.trainer_speed && status_ms - sensors.trainer_speed_ms <= 4500 &&
                                         sensors.trainer_speed_ms > 0 && sensors.trainer_speed_ms <= status_ms
                                     ? number_or_null(sensors.trainer_speed)
                                     : Json(nullptr);
  telemetry["avgSpeedKmh"] = number_or_null(rounded_mean(recorder.summary.speed, 10.0));
  telemetry["routeKm"] = number_or_null(round_half_up(lap.km, 1000.0));
  telemetry["totalDistanceKm"] = number_or_null(round_half_up(recorder.total_distance_km, 1000.0));
  telemetry["routeDirection"] = lap.direction;
  telemetry["repeatsRoute"] = recorder.repeat_route;
  telemetry["routeElevM"] = number_or_null(round_half_up(routes::route_value_at_km(route, lap.km), 10.0));
  telemetry["routeGradePct"] = number_or_null(routes::route_grade_at(route, lap.km, lap.direction));
  telemetry["routeLat"] = position ? number_or_null(position->first) : Json(nullptr);
  telemetry["routeLon"] = position ? number_or_null(position->second) : Json(nullptr);

  const recorder::RideSummary& s = recorder.summary;
  const auto avg_power = rounded_mean(s.power, 1.0);
  const auto avg_hr = rounded_mean(s.heart_rate, 1.0);
  std::optional<double> np;
  if (s.np_count > 0)
    np = round_half_up(std::pow(s.np_fourth_sum / static_cast<double>(s.np_count), 0.25), 1.0);
  std::optional<double> vi;
  if (avg_power && np && *avg_power > 0.0 && *np != 0.0) vi = round_half_up(*np / *avg_power, 100.0);
  std::optional<double> ef;
  if (avg_hr && np && *avg_hr > 0.0 && *np != 0.0) ef = round_half_up(*np / *avg_hr, 100.0);
  Json summary = Json::object();
  summary["avgPower"] = number_or_null(avg_power);
  summary["maxPower"] = number_or_null(s.power.max);
  summary["npPower"] = number_or_null(np);
  summary["vi"] = number_or_null(vi);
  summary["ef"] = number_or_null(ef);
  summary["workKj"] = number_or_null(round_half_up(recorder.work_j / 1000.0, 10.0));
  summary["avgHr"] = number_or_null(avg_hr);
  summary["maxHr"] = number_or_null(s.heart_rate.max);
  summary["rmssd"] = number_or_null(sensors::rolling_rmssd(sensors, status_ms));
  summary["avgCadence"] = number_or_null(rounded_mean(s.cadence, 1.0));
  summary["maxCadence"] = number_or_null(s.cadence.max);
  summary["avgBalanceLeft"] = number_or_null(rounded_mean(s.balance_left, 10.0));

  Json doc = Json::object();
  doc["activeSeconds"] = recorder.csv_row_count;
  doc["armed"] = recorder.armed;
  doc["csvFile"] = recorder::session_file_name(recorder.session_id, "csv");
  doc["jsonlFile"] = recorder::session_file_name(recorder.session_id, "jsonl");
  doc["gpxFile"] = recorder::session_file_name(recorder.session_id, "gpx");
  doc["csvRows"] = recorder.csv_row_count;
  doc["hasData"] = recorder.csv_row_count > 0;
  doc["isMoving"] = moving;
  doc["packetCount"] = recorder.packet_count;
  doc["routeId"] = route.id;
  doc["sessionId"] = recorder.session_id;
  doc["startedAt"] = recorder.start_ms ? Json(*recorder.start_ms) : Json(nullptr);
  doc["state"] = state;
  doc["stravaUpload"] = strava_upload;
  doc["summary"] = std::move(summary);
  doc["telemetry"] = std::move(telemetry);
  if (recorder.training_suggestions) {
    doc["trainingSuggestions"] = {{"ftp", recorder.training_suggestions->ftp},
                                  {"maxHr", recorder.training_suggestions->max_hr}};
  } else {
    doc["trainingSuggestions"] = nullptr;
  }
  return doc;
}

std::string live_state(const app::RideRuntime& ride, const LiveSurroundings& around, std::int64_t now_ms) {
  const std::int64_t time =
      ride.replay_clock && ride.replay_clock->last_event_ms ? *ride.replay_clock->last_event_ms : now_ms;
  Json document;
  document["time"] = time;
  document["sensors"] = ride.sensors.sensor_status;
  document["live"] = old_live_sensors(ride.sensors, time);
  document["recording"] =
      old_recorder_status(around.strava_upload, ride.recorder, ride.sensors, time, app::active_route(ride));
  document["features"] = app::features_json(around.features);
  document["desktopUpdate"] =
      around.show_update ? desktop_update::desktop_update_json(around.update) : Json();
  document["workout"] = ride.workout_snapshot;
  document["selectedWorkoutId"] = ride.selected_workout_id;
  document["nativeBle"] = around.native_ble;
  document["canManageBle"] = around.native_ble;
  return compact_json(document);
}

}  // namespace tree_built

constexpr std::int64_t t0 = app::replay_t0;

Json status_event(std::string_view sensor, std::string_view state) {
  return {{"type", "status"}, {"sensor", sensor}, {"state", state}, {"name", "传感器 \"A\""}};
}

class LiveStateTest : public app::RuntimeTest {
 protected:
  std::string written(const LiveSurroundings& around, std::int64_t now_ms) {
    std::string text = "left over";
    text.clear();
    write_live_state(text, take_live_snapshot(runtime_, now_ms), around);
    return text;
  }
  void expect_same_bytes(std::string_view state, std::int64_t now_ms) {
    const LiveSurroundings variants[] = {
        {},
        {.strava_upload = {{"state", "uploaded"}, {"activityId", 17}},
         .features = {.fan = true, .fitness_trends = true, .lan_share = false},
         .show_update = true,
         .update = desktop_update::DesktopUpdateStatus{"1.2.0", "torvi-1.2.0.deb"},
         .native_ble = true},
        {.show_update = true},
    };
    for (const LiveSurroundings& around : variants) {
      const std::string expected = tree_built::live_state(runtime_, around, now_ms);
      EXPECT_EQ(written(around, now_ms), expected) << state;
      EXPECT_TRUE(Json::accept(expected));
    }
  }
  void ride_seconds(int n) {
    for (int i = 0; i < n; ++i) {
      const std::int64_t t = t0 + i * 1000;
      ASSERT_TRUE(recorder::ingest_packet(runtime_.recorder, runtime_.sensors, app::trainer_packet(), t));
      ASSERT_TRUE(app::ride_runtime_tick(runtime_, t + 10));
    }
  }
};

TEST_F(LiveStateTest, no_sensor) { expect_same_bytes("no sensor", t0); }

TEST_F(LiveStateTest, every_sensor_fresh_then_stale) {
  sensors::SensorState& s = runtime_.sensors;
  for (const char* slot : {"trainer", "power", "heart", "cadence"})
    sensors::decode_sensor_packet(s, status_event(slot, "connected"), t0 - 2000);
  ride_seconds(3);
  s.meter_power = 187.25;
  s.meter_power_ms = t0 + 2500;
  s.meter_power_samples.push_back({t0 + 2500, 187.25});
  s.balance_left = 48.5;
  s.balance_ms = t0 + 2500;
  s.heart_rate = 141.0;
  s.heart_rate_ms = t0 + 2500;
  s.last_rr = 0.42;
  s.trainer_speed = 33.333;
  s.trainer_speed_ms = t0 + 2500;
  s.heart_battery_pct = 80;
  s.power_battery_pct = 0;
  s.cadence_battery_pct = 100;
  expect_same_bytes("every sensor", t0 + 3000);
  expect_same_bytes("every sensor, stale", t0 + 60000);
}

TEST_F(LiveStateTest, workout_running) {
  runtime_.selected_workout_id = "free-erg";
  native_workout::Workout workout;
  workout.id = "free-erg";
  workout.name = "自由恒功率";
  workout.blocks = {{"自由恒功率", 0, 0.65, 0.65}};
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto engine = native_workout::new_workout_session(workout, "strava-flat", native_workout::WorkoutMode::Erg,
                                                    start, 200.0);
  native_workout::begin_workout(engine, start);
  app::track_workout_state(runtime_, native_workout::workout_snapshot_json(engine, std::nullopt));
  ride_seconds(2);
  expect_same_bytes("workout running", t0 + 2000);
}

TEST_F(LiveStateTest, recording_with_suggestions) {
  recorder::arm_recording(runtime_.recorder);
  ride_seconds(5);
  runtime_.recorder.training_suggestions = recorder::TrainingSuggestions{Json(231), Json(nullptr)};
  runtime_.recorder.summary.power.max = std::nan("");  // written as null
  expect_same_bytes("recording", t0 + 5000);
  runtime_.recorder.pending_save = true;
  expect_same_bytes("pending save", t0 + 5000);
}

TEST_F(LiveStateTest, replay_shows_the_replayed_time) {
  runtime_.replay_clock = app::ReplayClock{};
  recorder::arm_recording(runtime_.recorder);
  for (int i = 0; i <= 12; ++i) {
    ASSERT_TRUE(app::advance_replay_clock(runtime_, t0 + i * 250, std::nullopt));
    ASSERT_TRUE(
        recorder::ingest_packet(runtime_.recorder, runtime_.sensors, app::trainer_packet(), t0 + i * 250));
  }
  expect_same_bytes("replay", t0 + 999999);
  EXPECT_EQ(Json::parse(written({}, t0 + 999999))["time"], t0 + 3000);
}

}  // namespace
}  // namespace torvi::handlers
