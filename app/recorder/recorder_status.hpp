// Where the rider is on a route ridden lap after lap, and the recorder status
// document that the live state and the recording commands show.
//
// The lap position folds the total distance onto the route: laps of a course
// that does not end where it starts are ridden out and back, so every odd lap
// runs backwards. The status is computed from running sums only (no file is
// read) into `RecorderStatus`, a handful of plain values: the live state takes
// them under the ride lock and writes the document after releasing it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route.hpp"
#include "app/sensors/sensor_state.hpp"
#include "app/support/json_writer.hpp"

namespace torvi::recorder {

struct LapPosition {
  int direction = 1;  // +1 forward, −1 on a lap ridden backwards
  double km = 0.0;    // position along the route's profile, 0 … length
};

LapPosition route_lap_position(const RideRecorder& recorder, const routes::Route& route);

// The track position (latitude, longitude) at `km`, interpolated by distance
// and rounded half up to 0.000001°; none for a route without a track.
std::optional<std::pair<double, double>> track_position_at(const routes::Route& route, double km);

// Everything the status document shows; a missing or non-finite number is null.
struct RecorderStatus {
  std::uint64_t csv_rows = 0;  // also the active seconds
  bool armed = false;
  bool moving = false;
  std::uint64_t packet_count = 0;
  std::string route_id;
  std::string session_id;
  std::optional<std::int64_t> started_at_ms;
  std::string_view state;  // a literal; "failed" while the session files refuse writes
  std::optional<TrainingSuggestions> training_suggestions;

  struct Summary {
    std::optional<double> avg_balance_left, avg_cadence, avg_hr, avg_power, ef, max_cadence, max_hr,
        max_power, np_power, rmssd, vi, work_kj;
  } summary;

  struct Telemetry {
    std::optional<double> avg_speed_kmh;
    std::optional<double> end_distance_km;  // where the ride ends by itself (a slope ride's lap end)
    std::optional<std::string> power_source;
    bool repeats_route = false;
    int route_direction = 1;
    double route_elev_m = 0.0;
    double route_grade_pct = 0.0;
    double route_km = 0.0;
    std::optional<double> route_lat, route_lon;
    double speed_kmh = 0.0;
    double total_distance_km = 0.0;
    std::optional<double> trainer_speed_kmh;
  } telemetry;
};

// The status at `status_ms` for `route`, the active route.
RecorderStatus recorder_status(const RideRecorder& recorder, const sensors::SensorState& sensors,
                               std::int64_t status_ms, const routes::Route& route);

// The status document (keys ascending); `strava_upload` goes under
// "stravaUpload" as given.
void append_recorder_status(TextOut& out, const RecorderStatus& status, const nlohmann::json& strava_upload);

// The same document as a tree, for the replies that embed it.
nlohmann::json recorder_status_json(const nlohmann::json& strava_upload, const RideRecorder& recorder,
                                    const sensors::SensorState& sensors, std::int64_t status_ms,
                                    const routes::Route& route);

}  // namespace torvi::recorder
