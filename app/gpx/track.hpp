// Track reconstruction: turns recorded rows into positioned ride points.
//
// An indoor ride has no GPS. Rows recorded on a route carry the position the
// ride tick computed; rows without one are ridden again virtually: the row's
// power becomes a speed on the route's grade, a distance cursor advances by
// that speed over the row's step, and the position and elevation are looked
// up on the route at the cursor. The GPX and FIT exporters share these rules;
// each one decides which rows take part and which points it writes.
#pragma once

#include <cstdint>
#include <optional>

#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"

namespace torvi::gpx {

struct LatLon {
  double lat = 0.0;  // degrees
  double lon = 0.0;  // degrees
  bool operator==(const LatLon&) const = default;
};

// One reconstructed ride point; lives only while one export runs.
struct TrackPoint {
  std::int64_t timestamp_ms = 0;  // Unix ms
  double km = 0.0;                // ride distance of the point
  std::optional<LatLon> position;
  double elevation_m = 0.0;
  double speed_kmh = 0.0;
  const recorder::RideRow* row = nullptr;  // power, heart rate, cadence, balance, stage
};

// Longest step a row may ride virtually, so a pause in the recording does not
// throw the rider far along the route.
inline constexpr double max_step_s = 5.0;

// Seconds that a processed row stands for: 1 for the first one (no previous
// time), else the time since the previous processed row, clamped to 1 … 5.
double step_duration_s(std::optional<std::int64_t> previous_ms, std::int64_t ms);

// Route grade in percent around `km` (±0.15 km window, ±15 %, 0.1 steps).
double grade_around_km(const routes::Route& route, double km);

// The cursor after riding `step_s` seconds at `speed_kmh`, never past the route's end.
double advance_cursor(const routes::Route& route, double cursor_km, double step_s, double speed_kmh);

// The point of the route's track at `km`, interpolated between neighbours and
// rounded to 6 decimals; none when the route has no track.
std::optional<LatLon> track_position_at_km(const routes::Route& route, double km);

// Route elevation at `km`, rounded half up to 0.1 m.
double elevation_at_km(const routes::Route& route, double km);

// The point's ride distance: the row's total distance, else its route
// position, else the cursor.
double point_km(const recorder::RideRow& row, double cursor_km);

}  // namespace torvi::gpx
