#include "app/recorder/recorder_status.hpp"

#include <algorithm>
#include <cmath>

#include "app/routes/ride_physics.hpp"
#include "app/routes/route_library.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/support/number_text.hpp"

namespace torvi::recorder {
namespace {

using Json = nlohmann::json;

Json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

std::optional<double> rounded_mean(const SummaryGroup& group, double k) {
  if (group.count == 0) return std::nullopt;
  return round_half_up(group.sum / static_cast<double>(group.count), k);
}

// Whether one of the seven receive times that count as ride activity for the
// paused state lies within 4500 ms before the status time.
bool sensor_activity(const sensors::SensorState& s, std::int64_t now_ms) {
  for (std::int64_t t : {s.trainer_data_ms, s.meter_power_ms, s.heart_rate_ms,
                         s.power_csc_wheel.last_packet_ms, s.power_csc_crank.last_packet_ms,
                         s.cadence_csc_wheel.last_packet_ms, s.cadence_csc_crank.last_packet_ms}) {
    if (t > 0 && t <= now_ms && now_ms - t <= 4500) return true;
  }
  return false;
}

}  // namespace

LapPosition route_lap_position(const RideRecorder& recorder, const routes::Route& route) {
  const double a = recorder.total_distance_km;
  const double length = route.distance_km;
  if (!recorder.repeat_route) return {1, a};
  if (!(length > 0.0)) return {1, 0.0};
  double lap = std::floor(a / length);
  double position = 0.0;
  if (recorder.end_distance_km && a >= *recorder.end_distance_km) {
    const double nearest = std::round(*recorder.end_distance_km / length);  // halves away from zero
    lap = std::max(nearest - 1.0, 0.0);
    position = length;
  } else {
    position = std::clamp(a - lap * length, 0.0, length);
  }
  const bool odd_lap = std::isfinite(lap) && std::fmod(lap, 2.0) == 1.0;
  if (!routes::is_closed_loop(route) && odd_lap) return {-1, length - position};
  return {1, position};
}

std::optional<std::pair<double, double>> track_position_at(const routes::Route& route, double km) {
  const auto& track = route.track;
  if (track.empty()) return std::nullopt;
  auto rounded = [](double lat, double lon) {
    return std::pair{round_half_up(lat, 1e6), round_half_up(lon, 1e6)};
  };
  if (track.size() == 1 || !std::isfinite(km) || km <= track.front().km) {
    return rounded(track.front().lat, track.front().lon);
  }
  if (km >= track.back().km) return rounded(track.back().lat, track.back().lon);
  const auto it = std::lower_bound(track.begin(), track.end(), km,
                                   [](const routes::TrackPoint& p, double v) { return p.km < v; });
  const std::size_t hi =
      std::clamp<std::size_t>(static_cast<std::size_t>(it - track.begin()), 1, track.size() - 1);
  const auto& b = track[hi];
  const auto& a = track[hi - 1];
  const double span = b.km - a.km;
  const double t = span > 0.0 ? (km - a.km) / span : 0.0;
  return rounded(a.lat + t * (b.lat - a.lat), a.lon + t * (b.lon - a.lon));
}

nlohmann::json recorder_status_json(const nlohmann::json& strava_upload, const RideRecorder& recorder,
                                    const sensors::SensorState& sensors, std::int64_t status_ms,
                                    const routes::Route& route) {
  const LapPosition lap = route_lap_position(recorder, route);
  const auto position = track_position_at(route, lap.km);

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

  const RideSummary& s = recorder.summary;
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
  doc["csvFile"] = session_file_name(recorder.session_id, "csv");
  doc["jsonlFile"] = session_file_name(recorder.session_id, "jsonl");
  doc["gpxFile"] = session_file_name(recorder.session_id, "gpx");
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

}  // namespace torvi::recorder
