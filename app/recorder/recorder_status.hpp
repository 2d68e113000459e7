// Where the rider is on a route ridden lap after lap, and the recorder status
// document that the live state and the recording commands show.
//
// The lap position folds the total distance onto the route: laps of a course
// that does not end where it starts are ridden out and back, so every odd lap
// runs backwards. The status document is built from running sums only (no file
// is read), so the interface can poll it every 750 ms under the ride lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/recorder/ride_recorder.hpp"
#include "app/routes/route.hpp"
#include "app/sensors/sensor_state.hpp"

namespace torvi::recorder {

struct LapPosition {
  int direction = 1;  // +1 forward, −1 on a lap ridden backwards
  double km = 0.0;    // position along the route's profile, 0 … length
};

LapPosition route_lap_position(const RideRecorder& recorder, const routes::Route& route);

// The track position (latitude, longitude) at `km`, interpolated by distance
// and rounded half up to 0.000001°; none for a route without a track.
std::optional<std::pair<double, double>> track_position_at(const routes::Route& route, double km);

// The status document (keys ascending) at `status_ms` for `route`, the active
// route; `strava_upload` is copied under "stravaUpload" as given.
nlohmann::json recorder_status_json(const nlohmann::json& strava_upload, const RideRecorder& recorder,
                                    const sensors::SensorState& sensors, std::int64_t status_ms,
                                    const routes::Route& route);

}  // namespace torvi::recorder
