/*
 * Checks the status document built from a recorder, the sensor readings, a clock value and a
 * route. The position tests call the route functions directly on a small made-up route. The
 * fixture starts a session in a temporary folder; its tests then set recorder flags or sensor
 * times, or add rows to the summary, and ask for a fresh document. The clock value is fixed, so
 * the age of a reading depends only on the time a test gives it.
 */
#include "app/recorder/recorder_status.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/temp_dir.hpp"

namespace torvi::recorder {
namespace {

// This is 00:15:30 UTC on 2025-03-01, which gives 08:15:30 in the session name once the zone is
// UTC+8.
constexpr std::int64_t status_t0 = 1740788130000;

// A 10 km route; `loop_end_m` is how far the last track point lies from the
// first (east of it) and `end_rise_m` how much higher the finish is.
routes::Route ten_km_route(double loop_end_m, double end_rise_m) {
  // Track points hold latitude, longitude and kilometres along the route. One degree is taken as
  // 111200 m, so 5000 m puts the last point about 0.045 degrees east.
  routes::Route route;
  route.id = "r";
  route.distance_km = 10.0;
  route.elevation_profile = {{0.0, 100.0}, {5.0, 150.0}, {10.0, 100.0 + end_rise_m}};
  const double end_lon = loop_end_m / 111200.0;  // on the equator
  route.track = {{0.0, 0.0, 0.0}, {0.04, 0.02, 5.0}, {0.0, end_lon, 10.0}};
  return route;
}

TEST(RouteLapPosition, table) {
  struct Case {
    const char* name;
    bool repeat;
    double total;
    std::optional<double> end;
    double loop_end_m;
    double rise_m;
    int direction;
    double km;
  };
  // On a repeated 10 km route, 13 km means 3 km into the second lap. Out and back that is 7 km
  // heading home, direction -1; on a loop it is 3 km forward again. A finish 20 m from the start
  // counts as a loop with 3 m of rise but not with 9 m. An end distance caps the total, so 30.4 is
  // treated as 30. It then stays at the finish of its lap, at 10 km, and does not become 0 km of
  // the next.
  const Case cases[] = {
      {"no repeat: the total", false, 13.0, std::nullopt, 5000.0, 0.0, 1, 13.0},
      {"out and back, odd lap", true, 13.0, std::nullopt, 5000.0, 0.0, -1, 7.0},
      {"loop, odd lap", true, 13.0, std::nullopt, 20.0, 3.0, 1, 3.0},
      {"loop ends too high", true, 13.0, std::nullopt, 20.0, 9.0, -1, 7.0},
      {"even lap", true, 23.0, std::nullopt, 5000.0, 0.0, 1, 3.0},
      {"at the end distance", true, 30.4, 30.0, 5000.0, 0.0, 1, 10.0},
      {"end of first lap", true, 10.2, 10.0, 5000.0, 0.0, 1, 10.0},
      {"end of second lap", true, 20.0, 20.0, 5000.0, 0.0, -1, 0.0},
  };
  for (const Case& c : cases) {
    RideRecorder recorder;
    recorder.repeat_route = c.repeat;
    recorder.total_distance_km = c.total;
    recorder.end_distance_km = c.end;
    const LapPosition lap = route_lap_position(recorder, ten_km_route(c.loop_end_m, c.rise_m));
    EXPECT_EQ(lap.direction, c.direction) << c.name;
    EXPECT_NEAR(lap.km, c.km, 1e-9) << c.name;
  }
  RideRecorder repeat;
  repeat.repeat_route = true;
  repeat.total_distance_km = 3.0;
  // A route without length has no laps to divide the total by, so the position stays at 0 km,
  // forward.
  routes::Route empty;
  const LapPosition zero = route_lap_position(repeat, empty);
  EXPECT_EQ(zero.direction, 1);
  EXPECT_EQ(zero.km, 0.0);
}

TEST(TrackPositionAt, interpolates_and_clamps) {
  const routes::Route route = ten_km_route(5000.0, 0.0);
  EXPECT_EQ(track_position_at(route, -1.0), std::pair(0.0, 0.0));
  // 2.5 km is halfway between the first two points, so both coordinates are halved. Distances
  // before the start or past the end give the first or last point.
  EXPECT_EQ(track_position_at(route, 2.5), std::pair(0.02, 0.01));
  EXPECT_EQ(track_position_at(route, 12.0)->first, 0.0);
  routes::Route no_track;
  EXPECT_EQ(track_position_at(no_track, 1.0), std::nullopt);
}

class RecorderStatusTest : public ::testing::Test {
 protected:
  // The zone has to be set before the session starts, because the session id is made from local
  // time then.
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    recorder_ = start_recorder_session(dir_.path(), status_t0).recorder;
  }
  nlohmann::json status() {
    return recorder_status_json(nullptr, recorder_, sensors_, status_t0, ten_km_route(5000.0, 0.0));
  }
  // Feeds the summary alone: no row is written to a file and no sensor reading changes. Each call
  // stands for one second of riding.
  void add(std::optional<double> power, std::optional<double> hr = std::nullopt,
           std::optional<double> cadence = std::nullopt, std::optional<double> speed = std::nullopt) {
    RideRow row;
    row.power_w = power;
    row.heart_rate_bpm = hr;
    row.cadence_rpm = cadence;
    row.speed_kmh = speed;
    accumulate_summary(recorder_, row);
  }

  // Declared before the recorder, so the folder object is destroyed after it.
  TempDir dir_;
  RideRecorder recorder_;
  sensors::SensorState sensors_;
};

TEST_F(RecorderStatusTest, fresh_session_is_idle_with_named_files) {
  const auto doc = status();
  EXPECT_EQ(doc["state"], "idle");
  EXPECT_EQ(doc["startedAt"], nullptr);
  EXPECT_EQ(doc["hasData"], false);
  EXPECT_EQ(doc["csvFile"], "session-2025-03-01_08-15-30.csv");
  EXPECT_EQ(doc["gpxFile"], "session-2025-03-01_08-15-30.gpx");
  EXPECT_EQ(doc["trainingSuggestions"], nullptr);
  EXPECT_EQ(doc["summary"]["avgPower"], nullptr);
  EXPECT_EQ(doc["telemetry"]["routeDirection"], 1);
  EXPECT_EQ(doc["telemetry"]["routeLat"], 0.0);
  EXPECT_EQ(doc["telemetry"]["endDistanceKm"], nullptr);
  // Starting a session only names its files; nothing is on disk until there is something to
  // record.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session-2025-03-01_08-15-30.csv"));
  // A slope ride's lap end is where the ride will end by itself.
  recorder_.end_distance_km = 10.00049;
  // The end distance is rounded for the document, so 10.00049 reads as 10.0.
  EXPECT_EQ(status()["telemetry"]["endDistanceKm"], 10.0);
  // Keys come out in alphabetical order with no spaces, and the first 30 characters are enough to
  // show it.
  const std::string keys = doc.dump().substr(0, 30);
  EXPECT_EQ(keys, "{\"activeSeconds\":0,\"armed\":fal");
}

// The file names are the session id and an extension, whatever the id: a
// long one, and one whose characters JSON must escape.
TEST(RecorderStatusText, file_names_of_any_session_id) {
  for (const std::string& id :
       {std::string("session-2025-03-01_08-15-30"), std::string(120, 's'), std::string("会话-\"x\"\\")}) {
    RecorderStatus status;
    status.session_id = id;
    status.state = "idle";
    std::string text;
    TextOut out(text);
    append_recorder_status(out, status, nullptr);
    // The text must be flushed out before it is parsed. Parsing undoes the escapes, so the names
    // can be compared with the plain id.
    out.flush();
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["csvFile"], id + ".csv") << id;
    EXPECT_EQ(doc["gpxFile"], id + ".gpx") << id;
    EXPECT_EQ(doc["jsonlFile"], id + ".jsonl") << id;
  }
}

TEST_F(RecorderStatusTest, states_follow_the_flags_and_sensors) {
  recorder_.armed = true;
  EXPECT_EQ(status()["state"], "idle");  // armed, nothing seen yet
  // A reading 4500 ms old still counts as present, and one a millisecond older does not.
  sensors_.heart_rate_ms = status_t0 - 4500;
  EXPECT_EQ(status()["state"], "paused");  // a strap sends, nothing recorded
  sensors_.heart_rate_ms = status_t0 - 4501;
  EXPECT_EQ(status()["state"], "idle");
  // Once the ride has a start time it is paused, not idle, even with no live sensor.
  recorder_.start_ms = status_t0 - 60000;
  EXPECT_EQ(status()["state"], "paused");
  EXPECT_EQ(status()["isMoving"], false);
  sensors_.trainer_speed = 30.0;
  sensors_.trainer_speed_ms = status_t0 - 100;
  EXPECT_EQ(status()["state"], "recording");
  EXPECT_EQ(status()["isMoving"], true);
  EXPECT_EQ(status()["telemetry"]["trainerSpeedKmh"], 30.0);
  recorder_.write_failed = true;  // moving or not, a ride that cannot be written says so
  EXPECT_EQ(status()["state"], "failed");
  EXPECT_EQ(status()["isMoving"], true);
  sensors_.trainer_speed_ms = status_t0 - 60000;
  EXPECT_EQ(status()["state"], "failed");
  recorder_.armed = false;
  // write_failed is still set here, so these last steps also show that pending_save and finished
  // come before failed once the recorder is disarmed.
  recorder_.pending_save = true;
  EXPECT_EQ(status()["state"], "pending_save");
  recorder_.pending_save = false;
  recorder_.finished = true;
  EXPECT_EQ(status()["state"], "finished");
}

TEST_F(RecorderStatusTest, normalised_power_needs_a_full_window) {
  for (int i = 0; i < 29; ++i) add(200.0, 150.0);
  EXPECT_EQ(status()["summary"]["npPower"], nullptr);
  add(200.0, 150.0);
  // The power is constant, so normalised and average power agree and vi is 1.0. ef is 200 / 150,
  // rounded to 1.33, and the work is 30 s × 200 W = 6 kJ.
  const auto summary = status()["summary"];
  EXPECT_EQ(summary["npPower"], 200.0);
  EXPECT_EQ(summary["avgPower"], 200.0);
  EXPECT_EQ(summary["vi"], 1.0);
  EXPECT_EQ(summary["ef"], 1.33);
  EXPECT_EQ(summary["workKj"], 6.0);
  EXPECT_EQ(summary["maxHr"], 150.0);
}

TEST_F(RecorderStatusTest, zero_values) {
  for (int i = 0; i < 30; ++i) add(0.0, std::nullopt, 0.0, 0.0);
  // Zero watts are real samples and average to 0.0, but vi would divide by that zero and ef has no
  // heart rate. Zero cadence and speed are left out of their averages, which are therefore null,
  // while the maximum cadence still reports 0.0.
  const auto doc = status();
  EXPECT_EQ(doc["summary"]["avgPower"], 0.0);
  EXPECT_EQ(doc["summary"]["npPower"], 0.0);
  EXPECT_EQ(doc["summary"]["vi"], nullptr);
  EXPECT_EQ(doc["summary"]["ef"], nullptr);
  EXPECT_EQ(doc["summary"]["avgCadence"], nullptr);
  EXPECT_EQ(doc["summary"]["maxCadence"], 0.0);
  EXPECT_EQ(doc["telemetry"]["avgSpeedKmh"], nullptr);
}

}  // namespace
}  // namespace torvi::recorder
