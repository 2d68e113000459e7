// A synthetic four-hour ride (14 400 one-second rows) on a 20 km course, filled
// the way the recorder fills rows, for the ride file benchmarks.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "app/gpx/track.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/routes/route.hpp"
#include "app/support/number_text.hpp"

namespace torvi::bench {

inline routes::Route bench_route() {
  routes::Route route;
  route.id = "bench";
  route.name = "基准路线";
  route.distance_km = 20.0;
  // The end is included: 401 points 0.05 km apart reach exactly 20 km, as do the 2001 track points
  // below. Each km comes from the index, so no rounding error adds up.
  for (int i = 0; i <= 400; ++i) {
    const double km = i * 0.05;
    route.elevation_profile.push_back({km, 100.0 + 40.0 * std::sin(km / 3.0)});
  }
  route.finish_elevation_m = route.elevation_profile.back().m;
  for (int i = 0; i <= 2000; ++i) {
    const double km = i * 0.01;
    // The third value is the nominal distance along the course, not one measured from the
    // coordinates.
    route.track.push_back({31.2 + 0.05 * std::sin(km / 4.0), 121.4 + km / 100.0, km});
  }
  return route;
}

// Rows as recorded now, or as an older recording kept them: without positions,
// distances or speed, so that every point is ridden virtually.
enum class Positions { stored, ridden_virtually };

inline std::vector<recorder::RideRow> four_hour_ride(const routes::Route& route,
                                                     Positions positions = Positions::stored) {
  std::vector<recorder::RideRow> rows;
  rows.reserve(14400);
  const std::int64_t start = 1740787200000;
  double total = 0.0;
  double work = 0.0;
  for (int i = 0; i < 14400; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = start + std::int64_t{i} * 1000;
    row.elapsed_s = i;
    row.power_w = std::round(200.0 + 60.0 * std::sin(i / 45.0));
    row.power_3s_w = row.power_w;
    row.power_10s_w = row.power_w;
    row.power_30s_w = row.power_w;
    row.cadence_rpm = 85.0 + (i % 7);
    row.heart_rate_bpm = 130.0 + (i % 20);
    // Sample times lie a little before the row, as the readings came in before the row was made.
    row.power_sample_ms = *row.timestamp_ms - 120;
    row.heart_rate_sample_ms = *row.timestamp_ms - 340;
    // Milliseconds per beat: 130 beats a minute gives about 461.5.
    row.rr_ms = round_half_up(60000.0 / *row.heart_rate_bpm, 10.0);
    row.rmssd_ms = 31.4;
    // Torque is power divided by angular speed: 200 W at 85 rpm, or 8.90 rad/s, gives about 22.5
    // Nm.
    row.torque_nm = round_half_up(*row.power_w / (*row.cadence_rpm * 2.0 * 3.141592653589793 / 60.0), 100.0);
    row.balance_left_pct = 49.5;
    row.balance_right_pct = 50.5;
    // One second at 200 W adds 0.2 kJ. The running sums stay unrounded and only the stored copies
    // are rounded, so errors do not build up over 14 400 rows.
    work += *row.power_w / 1000.0;
    row.work_kj = round_half_up(work, 1000.0);
    row.speed_kmh = 30.0 + (i % 50) / 10.0;
    total += *row.speed_kmh / 3600.0;
    row.total_distance_km = round_half_up(total, 1000.0);
    // Wraps the distance onto the course: the ride ends at about 129.8 km, which is six full laps
    // and 9.8 km into the seventh.
    const double km = std::fmod(total, route.distance_km);
    row.route_km = round_half_up(km, 1000.0);
    // The position is used directly, so the route passed in must have a track.
    const auto position = gpx::track_position_at_km(route, km);
    row.route_lat = position->lat;
    row.route_lon = position->lon;
    row.route_elev_m = gpx::elevation_at_km(route, km);
    // Every second ten-minute block is a workout interval. Rows 600 to 1199 are stage 1, rows 1800
    // to 2399 stage 2, and the last block is stage 12.
    if ((i / 600) % 2 == 1) {
      row.workout_id = "sweet-spot-3x10";
      row.workout_name = "甜区 3×10";
      row.workout_stage = "区间 " + std::to_string(i / 1200 + 1);
      row.workout_target_w = 230.0;
    }
    // Cleared last, so both variants share the same power, heart rate, work and elevation.
    if (positions == Positions::ridden_virtually) {
      row.route_lat.reset();
      row.route_lon.reset();
      row.speed_kmh.reset();
      row.total_distance_km.reset();
      row.route_km.reset();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace torvi::bench
