/*
 * Turns the recorder and sensor state at one moment into the status document that live polls read,
 * in two steps. First a plain status value is filled: the ridden distance is folded onto the route
 * as a lap position, which then drives the coordinate, elevation and grade lookups, and the ride
 * state is chosen from the recorder's flags and sensor freshness. Then that value is streamed out
 * as JSON text. The tree form is parsed back from the same text, so a change to the writer reaches
 * both forms.
 */
#include "app/recorder/recorder_status.hpp"

#include <algorithm>
#include <cmath>

#include "app/recorder/ride_row.hpp"
#include "app/routes/ride_physics.hpp"
#include "app/routes/route_library.hpp"
#include "app/sensors/live_metrics.hpp"
#include "app/support/number_text.hpp"

namespace torvi::recorder {
namespace {

std::optional<double> rounded_mean(const SummaryGroup& group, double k) {
  if (group.count == 0) return std::nullopt;
  return round_half_up(group.sum / static_cast<double>(group.count), k);
}

// Whether one of the seven receive times that count as ride activity for the
// paused state is fresh at the status time.
bool sensor_activity(const sensors::SensorState& s, std::int64_t now_ms) {
  // One fresh time is enough, so a heart-rate strap alone turns an armed recorder that has not
  // started from idle to paused.
  for (std::int64_t t : {s.trainer_data_ms, s.meter_power_ms, s.heart_rate_ms,
                         s.power_csc_wheel.last_packet_ms, s.power_csc_crank.last_packet_ms,
                         s.cadence_csc_wheel.last_packet_ms, s.cadence_csc_crank.last_packet_ms}) {
    if (sensors::received_within(t, now_ms, sensors::value_fresh_ms)) return true;
  }
  return false;
}

// A session's file name, "<session id>.<extension>", written as a JSON string
// without a string of its own: every poll of the live state writes three.
struct SessionFileText {
  // Both members are views, so the status that owns the id must outlive the write.
  std::string_view session_id;
  std::string_view extension;
};

void append_json_value(TextOut& out, const SessionFileText& name) {
  char text[96];
  // The name is built on the stack when id, dot and extension fit in 96 bytes: with "jsonl" that
  // allows an id of up to 90 bytes. A longer one takes the allocating path, so nothing is cut off.
  if (name.session_id.size() + 1 + name.extension.size() > sizeof text) {
    append_json_string(out, session_file_name(name.session_id, name.extension));
    return;
  }
  char* end = std::copy(name.session_id.begin(), name.session_id.end(), text);
  *end++ = '.';
  end = std::copy(name.extension.begin(), name.extension.end(), end);
  append_json_string(out, std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace

// Without repeats the position is the total distance as it stands, even past the route's end; the
// lookups that use it must cope with that. With repeats it stays within 0 and the route length.
LapPosition route_lap_position(const RideRecorder& recorder, const routes::Route& route) {
  const double a = recorder.total_distance_km;
  const double length = route.distance_km;
  if (!recorder.repeat_route) return {1, a};
  // Written as a negated comparison so that a NaN length is caught along with zero and negative
  // ones, before the divisions below.
  if (!(length > 0.0)) return {1, 0.0};
  double lap = std::floor(a / length);
  double position = 0.0;
  // At the end distance a plain floor would already begin the next lap. On a 10 km route ending at
  // 30 km, floor gives lap 3 at 0 km; here nearest is 3, so lap is 2 and position 10, the finish
  // of the last lap ridden.
  if (recorder.end_distance_km && a >= *recorder.end_distance_km) {
    const double nearest = std::round(*recorder.end_distance_km / length);  // halves away from zero
    // An end distance under half a route length rounds to 0 laps; the lower bound keeps the lap
    // from becoming -1.
    lap = std::max(nearest - 1.0, 0.0);
    position = length;
  } else {
    // The clamp absorbs floating-point error in the subtraction at a lap boundary.
    position = std::clamp(a - lap * length, 0.0, length);
  }
  // Laps count from 0, so odd ones are the way back on a route that is not a closed loop. On such
  // a 10 km route, 13 km ridden gives lap 1 and position 3, returned as direction -1 at 7 km.
  const bool odd_lap = std::isfinite(lap) && std::fmod(lap, 2.0) == 1.0;
  if (!routes::is_closed_loop(route) && odd_lap) return {-1, length - position};
  return {1, position};
}

// Linear interpolation between the two track points around `km`. Distances outside the track give
// its nearest end, and a NaN or infinite one gives the first point; only an empty track gives
// none.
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
  // The binary search needs the track's points in ascending `km`.
  const auto it = std::lower_bound(track.begin(), track.end(), km,
                                   [](const routes::TrackPoint& p, double v) { return p.km < v; });
  // Keeping the index at 1 or more makes the `hi - 1` below valid.
  const std::size_t hi =
      std::clamp<std::size_t>(static_cast<std::size_t>(it - track.begin()), 1, track.size() - 1);
  const auto& b = track[hi];
  const auto& a = track[hi - 1];
  const double span = b.km - a.km;
  // The share of the segment covered: between points at 2.0 and 2.5 km, 2.1 km gives 0.2. A span
  // that is not positive falls back to the earlier point instead of dividing by it.
  const double t = span > 0.0 ? (km - a.km) / span : 0.0;
  return rounded(a.lat + t * (b.lat - a.lat), a.lon + t * (b.lon - a.lon));
}

RecorderStatus recorder_status(const RideRecorder& recorder, const sensors::SensorState& sensors,
                               std::int64_t status_ms, const routes::Route& route) {
  const LapPosition lap = route_lap_position(recorder, route);
  const auto position = track_position_at(route, lap.km);

  RecorderStatus status;
  // A pending save counts here even with no riding activity, so an armed ride awaiting its save is
  // not shown as paused.
  if (recorder.armed && !recorder.finished &&
      (sensors::detect_riding_activity(sensors, status_ms) || recorder.pending_save)) {
    status.moving = !recorder.pending_save;
    status.state = recorder.pending_save ? "pending_save" : "recording";
  } else if (recorder.armed && !recorder.finished) {
    // Armed without riding: paused once the ride has a start time or some sensor is heard,
    // otherwise idle.
    status.state = recorder.start_ms || sensor_activity(sensors, status_ms) ? "paused" : "idle";
  } else if (recorder.pending_save) {
    status.state = "pending_save";
  } else {
    status.state = recorder.finished ? "finished" : "idle";
  }
  // A ride whose files refuse writes says so until they take them again.
  if (recorder.write_failed && recorder.armed && !recorder.finished && !recorder.pending_save) {
    // This replaces only the state text; `moving` keeps what was set above, so a failed ride can
    // still report movement.
    status.state = "failed";
  }
  status.csv_rows = recorder.csv_row_count;
  status.armed = recorder.armed;
  status.packet_count = recorder.packet_count;
  status.route_id = route.id;
  status.session_id = recorder.session_id;
  status.started_at_ms = recorder.start_ms;
  status.training_suggestions = recorder.training_suggestions;

  RecorderStatus::Telemetry& t = status.telemetry;
  t.power_source = recorder.power_source;
  t.speed_kmh = recorder.speed_kmh;
  // A trainer speed that is no longer fresh is not copied into the status.
  if (sensors::received_within(sensors.trainer_speed_ms, status_ms, sensors::value_fresh_ms))
    t.trainer_speed_kmh = sensors.trainer_speed;
  t.avg_speed_kmh = rounded_mean(recorder.summary.speed, 10.0);
  t.route_km = round_half_up(lap.km, 1000.0);
  t.total_distance_km = round_half_up(recorder.total_distance_km, 1000.0);
  if (recorder.end_distance_km) t.end_distance_km = round_half_up(*recorder.end_distance_km, 1000.0);
  t.route_direction = lap.direction;
  t.repeats_route = recorder.repeat_route;
  // Elevation and grade use the unrounded lap position; the grade also takes the direction of
  // travel.
  t.route_elev_m = round_half_up(routes::route_value_at_km(route, lap.km), 10.0);
  t.route_grade_pct = routes::route_grade_at(route, lap.km, lap.direction);
  if (position) {
    t.route_lat = position->first;
    t.route_lon = position->second;
  }

  const RideSummary& s = recorder.summary;
  RecorderStatus::Summary& out = status.summary;
  out.avg_power = rounded_mean(s.power, 1.0);
  out.avg_hr = rounded_mean(s.heart_rate, 1.0);
  if (const auto np = s.normalized_power.watts()) out.np_power = round_half_up(*np, 1.0);
  // Both ratios are taken from the already rounded figures: 210 W over 200 W gives 1.05. A missing
  // or zero input leaves the ratio unset.
  if (out.avg_power && out.np_power && *out.avg_power > 0.0 && *out.np_power != 0.0)
    out.vi = round_half_up(*out.np_power / *out.avg_power, 100.0);
  if (out.avg_hr && out.np_power && *out.avg_hr > 0.0 && *out.np_power != 0.0)
    out.ef = round_half_up(*out.np_power / *out.avg_hr, 100.0);
  out.max_power = s.power.max;
  out.work_kj = round_half_up(recorder.work_j / 1000.0, 10.0);
  out.max_hr = s.heart_rate.max;
  out.rmssd = sensors::rolling_rmssd(sensors, status_ms);
  out.avg_cadence = rounded_mean(s.cadence, 1.0);
  out.max_cadence = s.cadence.max;
  out.avg_balance_left = rounded_mean(s.balance_left, 10.0);
  return status;
}

void append_recorder_status(TextOut& out, const RecorderStatus& status, const nlohmann::json& strava_upload) {
  const RecorderStatus::Summary& s = status.summary;
  const RecorderStatus::Telemetry& t = status.telemetry;
  // Non-finite numbers come out as null, as the tree-built document had them.
  ObjectWriter doc(out);
  // Keys go out in alphabetical order here and in the nested objects, the order in which
  // nlohmann::json's default object type keeps them. A new key belongs in its sorted place, or the
  // text and a dump of the parsed tree would differ.
  doc.add("activeSeconds", status.csv_rows)
      .add("armed", status.armed)
      .add("csvFile", SessionFileText{status.session_id, "csv"})
      .add("csvRows", status.csv_rows)
      .add("gpxFile", SessionFileText{status.session_id, "gpx"})
      .add("hasData", status.csv_rows > 0)
      .add("isMoving", status.moving)
      .add("jsonlFile", SessionFileText{status.session_id, "jsonl"})
      .add("packetCount", status.packet_count)
      .add("routeId", status.route_id)
      .add("sessionId", status.session_id)
      .add("startedAt", status.started_at_ms)
      .add("state", status.state)
      .add("stravaUpload", strava_upload);
  // The outer object is still open, so the comma and key of each nested object are written by
  // hand. The comma relies on the members already added above.
  out += ",\"summary\":";
  ObjectWriter(out)
      .add("avgBalanceLeft", s.avg_balance_left)
      .add("avgCadence", s.avg_cadence)
      .add("avgHr", s.avg_hr)
      .add("avgPower", s.avg_power)
      .add("ef", s.ef)
      .add("maxCadence", s.max_cadence)
      .add("maxHr", s.max_hr)
      .add("maxPower", s.max_power)
      .add("npPower", s.np_power)
      .add("rmssd", s.rmssd)
      .add("vi", s.vi)
      .add("workKj", s.work_kj)
      .close();
  out += ",\"telemetry\":";
  ObjectWriter(out)
      .add("avgSpeedKmh", t.avg_speed_kmh)
      .add("endDistanceKm", t.end_distance_km)
      .add("powerSource", t.power_source)
      .add("repeatsRoute", t.repeats_route)
      .add("routeDirection", t.route_direction)
      .add("routeElevM", t.route_elev_m)
      .add("routeGradePct", t.route_grade_pct)
      .add("routeKm", t.route_km)
      .add("routeLat", t.route_lat)
      .add("routeLon", t.route_lon)
      .add("speedKmh", t.speed_kmh)
      .add("totalDistanceKm", t.total_distance_km)
      .add("trainerSpeedKmh", t.trainer_speed_kmh)
      .close();
  out += ",\"trainingSuggestions\":";
  if (status.training_suggestions) {
    ObjectWriter(out)
        .add("ftp", status.training_suggestions->ftp)
        .add("maxHr", status.training_suggestions->max_hr)
        .close();
  } else {
    out += "null";
  }
  // Closed only now, since the three nested values belong inside the outer object.
  doc.close();
}

nlohmann::json recorder_status_json(const nlohmann::json& strava_upload, const RideRecorder& recorder,
                                    const sensors::SensorState& sensors, std::int64_t status_ms,
                                    const routes::Route& route) {
  // Read back from the one writer of the document, so both forms agree byte for byte.
  std::string text;
  TextOut out(text);
  append_recorder_status(out, recorder_status(recorder, sensors, status_ms, route), strava_upload);
  // Must come before the parse, which reads `text` directly. The parse throws if the text is not
  // valid JSON.
  out.flush();
  return nlohmann::json::parse(text);
}

}  // namespace torvi::recorder
