/*
 * Compares the live state document, as text, with expected JSON for sensors, workouts, recordings,
 * interrupted rides and replay. Each test brings the fixture's `runtime_` into a state, mostly
 * through packets and ticks and partly by setting fields. A snapshot of the runtime at a given
 * time is then written out together with the surroundings, which are passed in separately.
 * Expectations are small sets of changes laid over one idle document, so a new member in the
 * output has to be added there too. Time is passed in as a number, so the tests wait for nothing.
 */
#include "app/app/handlers/live_state.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/app/runtime/replay_clock.hpp"
#include "app/app/runtime/ride_sessions.hpp"
#include "app/app/runtime/ride_tick.hpp"
#include "app/native_workout/workout_engine.hpp"
#include "tests/app/runtime/runtime_fixture.hpp"

namespace torvi::handlers {
namespace {

using Json = nlohmann::json;

// The expected documents are written out: each state's document is the idle
// one with the members that state changes, so a changed rule (a freshness
// window, a rounding) fails here instead of being copied into the expectation.

// A fresh runtime at t0: no sensor, no ride, the default surroundings.
constexpr std::string_view idle_document = R"json({
  "canManageBle": false, "desktopUpdate": null,
  "features": {"fan": false, "fitnessTrends": false, "lanShare": true, "strava": true, "telemetry": true},
  "interruptedRide": null, "interruptedRides": [],
  "live": {"balanceLeft": null, "cadence": null, "cadenceBattery": null, "heartBattery": null, "heartFresh": false,
           "heartRate": null, "power": null, "power3s": null, "powerBattery": null, "powerFresh": false},
  "nativeBle": false,
  "recording": {
    "activeSeconds": 0, "armed": false, "csvFile": "session-2023-11-15_06-12-20.csv", "csvRows": 0,
    "gpxFile": "session-2023-11-15_06-12-20.gpx", "hasData": false, "isMoving": false,
    "jsonlFile": "session-2023-11-15_06-12-20.jsonl", "packetCount": 0, "routeId": "strava-flat",
    "sessionId": "session-2023-11-15_06-12-20", "startedAt": null, "state": "idle", "stravaUpload": null,
    "summary": {"avgBalanceLeft": null, "avgCadence": null, "avgHr": null, "avgPower": null, "ef": null,
                "maxCadence": null, "maxHr": null, "maxPower": null, "npPower": null, "rmssd": null, "vi": null,
                "workKj": 0.0},
    "telemetry": {"avgSpeedKmh": null, "endDistanceKm": null, "powerSource": null, "repeatsRoute": false, "routeDirection": 1,
                  "routeElevM": 12.0, "routeGradePct": 0.0, "routeKm": 0.0, "routeLat": 0.0, "routeLon": 0.0,
                  "speedKmh": 0.0, "totalDistanceKm": 0.0, "trainerSpeedKmh": null},
    "trainingSuggestions": null},
  "rememberedSlots": [],
  "selectedWorkoutId": "recovery-30",
  "sensors": {},
  "time": 1700000000000,
  "workout": {"appliedGradePct": null, "busy": false, "detail": "准备就绪 · 连接骑行台后可开始", "duration": 0,
              "elapsed": 0, "release": null, "routeId": "strava-flat", "stage": 0, "state": "idle",
              "target": null}
})json";

// `base` with the members of `changes` put in place: objects member by member,
// any other value (null too) as it is.
Json changed(Json base, const Json& changes) {
  for (const auto& [key, value] : changes.items()) {
    // A member that `base` lacks is created here as null, and an object then lands on it whole, as
    // `trainer` does in the empty `sensors`. A null in `changes` sets the member to null and does
    // not remove it, unlike in a JSON merge patch. Arrays are replaced as a whole.
    base[key] = value.is_object() && base[key].is_object() ? changed(base[key], value) : value;
  }
  return base;
}

// The expected documents spell times out as numbers counted from this one, 1700000000000: t0 +
// 3000 appears as 1700000003000.
constexpr std::int64_t t0 = app::replay_t0;

// The name holds quotes and Chinese characters, so each status in a document also checks the
// escaping: quotes get a backslash, the other characters stay as UTF-8. The event carries no time;
// the caller passes it when decoding.
Json status_event(std::string_view sensor, std::string_view state) {
  return {{"type", "status"}, {"sensor", sensor}, {"state", state}, {"name", "传感器 \"A\""}};
}

class LiveStateTest : public app::RuntimeTest {
 protected:
  std::string written(const LiveSurroundings& around, std::int64_t now_ms) {
    // Leaves an empty string that has been used before, as a buffer written again would be.
    std::string text = "left over";
    text.clear();
    write_live_state(text, take_live_snapshot(runtime_, now_ms), around);
    return text;
  }
  // Expects the document at `now_ms` to be the idle one with `changes`, in
  // each of the surroundings, byte for byte as compact JSON with sorted keys.
  void expect_document(std::string_view state, std::int64_t now_ms, std::string_view changes) {
    const Json expected = changed(Json::parse(idle_document), Json::parse(changes));
    // The second variant is laid over `expected`, not over the idle document, so the surroundings
    // must show up without disturbing what the state changed. Its `features` names three members
    // only; `strava` and `telemetry` keep their idle values. The third shows that `show_update`
    // without an update still gives a null `desktopUpdate`.
    const std::pair<LiveSurroundings, Json> variants[] = {
        {{}, expected},
        {{.strava_upload = {{"state", "uploaded"}, {"activityId", 17}},
          .features = {.fan = true, .fitness_trends = true, .lan_share = false},
          .show_update = true,
          .update = desktop_update::DesktopUpdateStatus{"1.2.0", "torvi-1.2.0.deb"},
          .native_ble = true,
          .remembered_slots = {"trainer", "heart"}},
         changed(expected, Json::parse(R"json({
           "canManageBle": true, "desktopUpdate": {"filename": "torvi-1.2.0.deb", "version": "1.2.0"},
           "features": {"fan": true, "fitnessTrends": true, "lanShare": false}, "nativeBle": true,
           "rememberedSlots": ["trainer", "heart"],
           "recording": {"stravaUpload": {"activityId": 17, "state": "uploaded"}}})json"))},
        {{.show_update = true}, expected},  // no update offered
    };
    for (const auto& [around, document] : variants) {
      // Text is compared because JSON values are too lenient: 200 equals 200.0 as a value but not
      // as bytes. In such a case the patch printed below is empty, which points to number format,
      // key order or spacing. The parse there does not throw, so malformed output still gets a
      // message.
      const std::string text = written(around, now_ms);
      // On a difference, the JSON patch that would mend the document says where it lies.
      EXPECT_TRUE(text == document.dump())
          << state << ": " << Json::diff(Json::parse(text, nullptr, false), document).dump();
    }
  }
  // Sends one trainer packet a second, each followed by a tick 10 ms later. The last packet comes
  // at t0 + (n - 1) * 1000, so after three seconds' riding it is from t0 + 2000.
  void ride_seconds(int n) {
    for (int i = 0; i < n; ++i) {
      const std::int64_t t = t0 + i * 1000;
      ASSERT_TRUE(recorder::ingest_packet(runtime_.recorder, runtime_.sensors, app::trainer_packet(), t));
      ASSERT_TRUE(app::ride_runtime_tick(runtime_, t + 10));
    }
  }
};

// With no changes this is the idle document itself, on which the other expectations rest; when it
// fails, look here first.
TEST_F(LiveStateTest, no_sensor) { expect_document("no sensor", t0, "{}"); }

// The state is built once and then written at four times. Only `now_ms` moves between them, so
// apart from `time` the differences come from the age of the values.
TEST_F(LiveStateTest, every_sensor_fresh_then_stale) {
  sensors::SensorState& s = runtime_.sensors;
  // Status events do not count as packets: the trainer ends with the 3 packets of the ride below,
  // the other slots with 0. Their time, t0 - 2000, is the 1699999998000 in the expected statuses.
  for (const char* slot : {"trainer", "power", "heart", "cadence"})
    sensors::decode_sensor_packet(s, status_event(slot, "connected"), t0 - 2000);
  // The recorder is not armed, so these packets reach the live values while the recording part
  // stays idle, with no rows and no packets.
  ride_seconds(3);
  // These values are set directly, each with its own time in milliseconds, so that they are 500 ms
  // younger than the last trainer packet. The meter's 187.25 W differs from the trainer's 200 W to
  // show which source a document used: the trainer while it is fresh, then the meter while only
  // that is.
  s.meter_power = 187.25;
  s.meter_power_ms = t0 + 2500;
  s.meter_power_samples.push_back({t0 + 2500, 187.25});
  s.balance_left = 48.5;
  s.balance_ms = t0 + 2500;
  s.heart_rate = 141.0;
  s.heart_rate_ms = t0 + 2500;
  // No expected document changes for this value; `rmssd` stays null.
  s.last_rr = 0.42;
  s.trainer_speed = 33.333;
  s.trainer_speed_ms = t0 + 2500;
  s.heart_battery_pct = 80;
  // An empty battery is a reading: it must be written as 0, not as null.
  s.power_battery_pct = 0;
  s.cadence_battery_pct = 100;
  const auto sensors_and = [](std::string_view changes) {
    const Json connected = Json::parse(R"json({"sensors": {
      "cadence": {"packetCount": 0, "status": {"name": "传感器 \"A\"", "sensor": "cadence", "state": "connected",
                                              "time": 1699999998000, "type": "status"}},
      "heart": {"packetCount": 0, "status": {"name": "传感器 \"A\"", "sensor": "heart", "state": "connected",
                                            "time": 1699999998000, "type": "status"}},
      "power": {"packetCount": 0, "status": {"name": "传感器 \"A\"", "sensor": "power", "state": "connected",
                                            "time": 1699999998000, "type": "status"}},
      "trainer": {"packetCount": 3, "status": {"name": "传感器 \"A\"", "sensor": "trainer", "state": "connected",
                                              "time": 1699999998000, "type": "status"}}}})json");
    // Goes back to text because `expect_document` parses its changes itself. The returned string
    // lives until that call ends, so the view taken of it stays valid.
    return changed(connected, Json::parse(changes)).dump();
  };
  // The trainer's own packets came at t0 … t0 + 2000, the other values at t0 + 2500.
  expect_document("every sensor fresh", t0 + 3000, sensors_and(R"json({"time": 1700000003000,
    "live": {"balanceLeft": 48.5, "cadence": 90.0, "cadenceBattery": 100, "heartBattery": 80, "heartFresh": true,
             "heartRate": 141.0, "power": 200.0, "power3s": 200.0, "powerBattery": 0, "powerFresh": true},
    "recording": {"telemetry": {"trainerSpeedKmh": 33.333}}})json"));
  // 4500 ms after the values: the trainer's cadence and power are stale, the rest still fresh.
  expect_document("at the edge of fresh", t0 + 7000, sensors_and(R"json({"time": 1700000007000,
    "live": {"balanceLeft": 48.5, "cadenceBattery": 100, "heartBattery": 80, "heartFresh": true,
             "heartRate": 141.0, "power": 187.25, "power3s": 200.0, "powerBattery": 0, "powerFresh": true},
    "recording": {"telemetry": {"trainerSpeedKmh": 33.333}}})json"));
  // One millisecond later nothing is fresh; the last values are still shown.
  const std::string_view stale_live = R"json({"cadenceBattery": 100, "heartBattery": 80, "heartRate": 141.0,
                                               "power": 200.0, "power3s": 200.0, "powerBattery": 0})json";
  // The values are now 4501 ms old, so the limit lies between 4500 and 4501 ms. Balance, cadence
  // and trainer speed fall back to null, while heart rate, power and batteries keep a value. Power
  // returns to 200.0 from the meter's 187.25.
  expect_document("just stale", t0 + 7001,
                  sensors_and(R"json({"time": 1700000007001, "live": )json" + std::string(stale_live) + "}"));
  // Much later nothing but `time` has changed: the last values do not expire.
  expect_document("stale", t0 + 60000,
                  sensors_and(R"json({"time": 1700000060000, "live": )json" + std::string(stale_live) + "}"));
}

// The workout is begun but gets no further than `arming`, which already counts as busy. The
// recorder is not armed, so the recording part stays idle beside it.
TEST_F(LiveStateTest, workout_running) {
  runtime_.selected_workout_id = "free-erg";
  native_workout::Workout workout;
  workout.id = "free-erg";
  workout.name = "自由恒功率";
  // The block's 0.65 is a share of the 200 W given to the session below: 0.65 × 200 = 130, the
  // `freeWatts` and `plannedTarget` expected. Its length of 0 gives the zero durations.
  workout.blocks = {{"自由恒功率", 0, 0.65, 0.65}};
  // A fixed point on the steady clock, handed to the engine, so that `elapsed` does not depend on
  // how fast the test runs.
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto engine = native_workout::new_workout_session(workout, "strava-flat", native_workout::WorkoutMode::Erg,
                                                    start, 200.0);
  native_workout::begin_workout(engine, start);
  // The engine is local to this test; what the document says of the workout comes from the
  // snapshot handed over here, so this must follow `begin_workout`.
  app::track_workout_state(runtime_, native_workout::workout_snapshot(engine, std::nullopt));
  ride_seconds(2);
  expect_document("workout running", t0 + 2000, R"json({
    "live": {"cadence": 90.0, "power": 200.0, "power3s": 200.0, "powerFresh": true},
    "selectedWorkoutId": "free-erg", "sensors": {"trainer": {"packetCount": 2, "status": null}},
    "time": 1700000002000,
    "workout": {"appliedGradePct": null, "biasPct": 100, "busy": true, "cadence": null,
                "detail": "正在向骑行台下发起始阻力", "duration": 0, "elapsed": 0, "endReason": null,
                "freeWatts": 130, "mode": "erg",
                "plannedTarget": 130, "release": null, "resuming": false, "routeId": "strava-flat", "stage": 0,
                "stageDuration": 0, "stageElapsed": 0, "stageName": "自由恒功率", "stageResults": [null],
                "state": "arming", "target": null, "trainerPower": null, "workoutId": "free-erg",
                "workoutName": "自由恒功率"}})json");
}

TEST_F(LiveStateTest, recording_with_suggestions) {
  // Must come before the packets: without it the recording would stay idle, as in the sensor test.
  // Five packets then give 200 W × 5 s = 1.0 kJ, and 34 km/h for 5 s is 47.2 m, written as 0.047
  // km.
  recorder::arm_recording(runtime_.recorder);
  ride_seconds(5);
  runtime_.recorder.training_suggestions = recorder::TrainingSuggestions{Json(231), Json(nullptr)};
  // Replaces a maximum that the ride itself has set; the expected changes leave out `maxPower`, so
  // it must come out as the idle document's null.
  runtime_.recorder.summary.power.max = std::nan("");  // written as null
  // Five seconds at 200 W and 90 rpm, 34 km/h on the flat route.
  const std::string recorded = R"json({
    "live": {"cadence": 90.0, "power": 200.0, "power3s": 200.0, "powerFresh": true},
    "recording": {"activeSeconds": 5, "armed": true, "csvRows": 5, "hasData": true, "isMoving": true,
                  "packetCount": 5, "startedAt": 1700000000000, "state": "recording",
                  "summary": {"avgCadence": 90.0, "avgPower": 200.0, "maxCadence": 90.0, "workKj": 1.0},
                  "telemetry": {"avgSpeedKmh": 34.0, "powerSource": "trainer", "routeKm": 0.047,
                                "routeLon": 0.000425, "speedKmh": 34.0, "totalDistanceKm": 0.047},
                  "trainingSuggestions": {"ftp": 231, "maxHr": null}},
    "sensors": {"trainer": {"packetCount": 5, "status": null}}, "time": 1700000005000})json";
  expect_document("recording", t0 + 5000, recorded);
  // Only the state and `isMoving` change. The totals and the live values stay, since neither the
  // packets nor the time has moved.
  runtime_.recorder.pending_save = true;
  expect_document(
      "pending save", t0 + 5000,
      changed(Json::parse(recorded), {{"recording", {{"isMoving", false}, {"state", "pending_save"}}}})
          .dump());
}

// The document of the one note `told` (a JSON object): the first ride and the list.
Json told_rides(std::string_view told) {
  const Json ride = Json::parse(told);
  return Json{{"interruptedRide", ride}, {"interruptedRides", Json::array({ride})}};
}

TEST_F(LiveStateTest, the_rides_the_last_runs_left) {
  // Started an hour before t0 (1699996400000) but ridden for 1200 s only, so the two numbers
  // cannot be mistaken for each other. The CSV name is the session id with its extension.
  runtime_.interrupted_rides = {recorder::InterruptedRide{
      .session_id = "session-2023-11-15_05-00-00", .started_ms = t0 - 3'600'000, .active_seconds = 1200}};
  expect_document("left open", t0,
                  told_rides(R"json({
    "activeSeconds": 1200, "csvFile": "session-2023-11-15_05-00-00.csv", "parked": false,
    "sessionId": "session-2023-11-15_05-00-00", "startedAt": 1699996400000, "unreadableFile": null,
    "unreadableFileMtimeMs": null, "unreadableFileSize": null, "waiting": false})json")
                      .dump());
  // A parked one on offer only while it still waits to be saved.
  recorder::InterruptedRide& parked = runtime_.interrupted_rides.front();
  parked.parked = true;
  // A parked ride that is not waiting belongs to the recorder's own session, so the recorder's
  // `pending_save` decides whether it is told. Here that is false, and the document is the idle
  // one although the list is not empty.
  parked.session_id = runtime_.recorder.session_id;
  parked.started_ms.reset();
  expect_document("parked and saved", t0, "{}");
  runtime_.recorder.pending_save = true;
  // Looks at single members because `pending_save` changes the recording part as well, so the idle
  // document would no longer fit.
  EXPECT_EQ(Json::parse(written({}, t0))["interruptedRide"]["parked"], true);
  EXPECT_EQ(Json::parse(written({}, t0))["interruptedRide"]["startedAt"], nullptr);
  // One whose file could not be read names it, and when it changed.
  runtime_.recorder.pending_save = false;
  // Replaces the list, so `parked` must not be used from here on. The file's time, t0 - 60000, is
  // the 1699999940000 expected below.
  runtime_.interrupted_rides = {recorder::InterruptedRide{
      .session_id = "session-2023-11-15_05-00-00",
      .unreadable_file = "/data/session-2023-11-15_05-00-00.csv",
      .unreadable_file_stamp = recorder::FileStamp{.mtime_ms = t0 - 60'000, .size = 4096}}};
  expect_document("unreadable", t0,
                  told_rides(R"json({
    "activeSeconds": 0, "csvFile": "session-2023-11-15_05-00-00.csv", "parked": false,
    "sessionId": "session-2023-11-15_05-00-00", "startedAt": null,
    "unreadableFile": "/data/session-2023-11-15_05-00-00.csv",
    "unreadableFileMtimeMs": 1699999940000, "unreadableFileSize": 4096, "waiting": false})json")
                      .dump());
  // One whose record could not be read is known by that file alone; the
  // parked ride on offer comes first, a waiting one after it.
  runtime_.recorder.pending_save = true;
  // The first entry needs the recorder's session id and `pending_save`. The second has neither
  // session id nor file stamp, so its `sessionId`, `csvFile`, time and size are all null. The
  // third has a session that is not the recorder's and is told because it waits.
  runtime_.interrupted_rides = {
      recorder::InterruptedRide{
          .session_id = runtime_.recorder.session_id, .parked = true, .active_seconds = 5},
      recorder::InterruptedRide{
          .parked = true, .waiting = true, .unreadable_file = "/data/pending-ride.1.json"},
      recorder::InterruptedRide{
          .session_id = "session-2023-11-15_04-00-00", .parked = true, .waiting = true}};
  const Json document = Json::parse(written({}, t0));
  // The single `interruptedRide` must be the same note as the head of the list, so the order of
  // the list decides which ride it shows.
  EXPECT_EQ(document["interruptedRide"], document["interruptedRides"][0]);
  ASSERT_EQ(document["interruptedRides"].size(), 3u);
  EXPECT_EQ(document["interruptedRides"][1], Json::parse(R"json({
    "activeSeconds": 0, "csvFile": null, "parked": true, "sessionId": null, "startedAt": null,
    "unreadableFile": "/data/pending-ride.1.json", "unreadableFileMtimeMs": null, "unreadableFileSize": null,
    "waiting": true})json"));
  EXPECT_EQ(document["interruptedRides"][2]["sessionId"], "session-2023-11-15_04-00-00");
  // Once the ride on offer is saved, the others are still told.
  runtime_.recorder.pending_save = false;
  // Only the first entry depends on `pending_save`; the two waiting ones remain, 3 - 1 = 2.
  EXPECT_EQ(Json::parse(written({}, t0))["interruptedRides"].size(), 2u);
}

// The document is asked for at t0 + 999999, when live values would long be stale. It must still
// say t0 + 3000 and call the power fresh, because age is counted on the replayed time.
TEST_F(LiveStateTest, replay_shows_the_replayed_time) {
  runtime_.replay_clock = app::ReplayClock{};
  recorder::arm_recording(runtime_.recorder);
  // Steps 0 to 12 lie 250 ms apart: 13 packets, the last at t0 + 3000. Rows count seconds, not
  // packets, so there are 3, with 200 W × 3 s = 0.6 kJ and 28.3 m at 34 km/h.
  for (int i = 0; i <= 12; ++i) {
    // The clock moves to the packet's time before the packet is taken in, so both carry the same
    // time. The loop makes no tick of its own, unlike `ride_seconds`.
    ASSERT_TRUE(app::advance_replay_clock(runtime_, t0 + i * 250, std::nullopt));
    ASSERT_TRUE(
        recorder::ingest_packet(runtime_.recorder, runtime_.sensors, app::trainer_packet(), t0 + i * 250));
  }
  // Thirteen packets over 3 s of replayed time, whatever the clock says.
  expect_document("replay", t0 + 999999, R"json({
    "live": {"cadence": 90.0, "power": 200.0, "power3s": 200.0, "powerFresh": true},
    "recording": {"activeSeconds": 3, "armed": true, "csvRows": 3, "hasData": true, "isMoving": true,
                  "packetCount": 13, "startedAt": 1700000000000, "state": "recording",
                  "summary": {"avgCadence": 90.0, "avgPower": 200.0, "maxCadence": 90.0, "maxPower": 200.0,
                              "workKj": 0.6},
                  "telemetry": {"avgSpeedKmh": 34.0, "powerSource": "trainer", "routeKm": 0.028,
                                "routeLon": 0.000255, "speedKmh": 34.0, "totalDistanceKm": 0.028}},
    "sensors": {"trainer": {"packetCount": 13, "status": null}}, "time": 1700000003000})json");
}

}  // namespace
}  // namespace torvi::handlers
