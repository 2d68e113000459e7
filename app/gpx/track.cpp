/*
 * Holds the arithmetic that places recorded rows on a route. A caller turns the time between rows
 * into seconds, moves the cursor by them, and looks up position and elevation at the resulting
 * distance. Nothing is kept here between calls, so the previous timestamp and the cursor stay with
 * the caller.
 */
#include "app/gpx/track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/routes/ride_physics.hpp"
#include "app/routes/route_library.hpp"
#include "app/support/number_text.hpp"

namespace torvi::gpx {

double step_duration_s(std::optional<std::int64_t> previous_ms, std::int64_t ms) {
  if (!previous_ms) return 1.0;
  std::int64_t difference = 0;
  // Timestamps too far apart overflow the signed difference; it then saturates towards its true
  // sign, so the clamp still works.
  if (__builtin_sub_overflow(ms, *previous_ms, &difference)) {
    difference = ms < *previous_ms ? std::numeric_limits<std::int64_t>::min()
                                   : std::numeric_limits<std::int64_t>::max();
  }
  // 3500 ms gives 3.5 s, a repeated or earlier timestamp 1 s, a 60 s pause 5 s.
  return std::clamp(static_cast<double>(difference) / 1000.0, 1.0, max_step_s);
}

double grade_around_km(const routes::Route& route, double km) { return routes::route_grade_at(route, km, 1); }

double advance_cursor(const routes::Route& route, double cursor_km, double step_s, double speed_kmh) {
  return std::fmin(cursor_km + step_s * speed_kmh / 3600.0, route.distance_km);
}

std::optional<LatLon> track_position_at_km(const routes::Route& route, double km) {
  const auto& track = route.track;
  const std::size_t n = track.size();
  if (n == 0) return std::nullopt;
  const auto rounded = [](double lat, double lon) {
    return LatLon{round_half_up(lat, 1e6), round_half_up(lon, 1e6)};
  };
  // A distance that is not finite, even plus infinity, lands on the first point.
  if (n == 1 || !std::isfinite(km) || km <= track.front().km)
    return rounded(track.front().lat, track.front().lon);
  if (km >= track.back().km) return rounded(track.back().lat, track.back().lon);
  const auto below = std::lower_bound(track.begin(), track.end(), km,
                                      [](const routes::TrackPoint& p, double d) { return p.km < d; });
  const std::size_t j = std::clamp<std::size_t>(static_cast<std::size_t>(below - track.begin()), 1, n - 1);
  const routes::TrackPoint& a = track[j - 1];
  const routes::TrackPoint& b = track[j];
  // For km 1.05 between points at 1.0 and 1.2, t is 0.25; without a positive span it stays 0,
  // which avoids dividing by zero.
  const double t = b.km > a.km ? (km - a.km) / (b.km - a.km) : 0.0;
  return rounded(a.lat + t * (b.lat - a.lat), a.lon + t * (b.lon - a.lon));
}

double elevation_at_km(const routes::Route& route, double km) {
  return round_half_up(routes::route_value_at_km(route, km), 10.0);
}

double point_km(const recorder::RideRow& row, double cursor_km) {
  if (row.total_distance_km) return *row.total_distance_km;
  if (row.route_km) return *row.route_km;
  return cursor_km;
}

}  // namespace torvi::gpx
