// Ride physics: the road grade under the rider and the virtual road speed.
//
// `route_grade_at` is the grade the trainer simulates in slope mode and that
// the route-derived workout samples; `speed_for_power` is the steady speed a
// power holds on a grade; `coast_speed_step` moves the speed on by one second
// without pedalling. All three are pure, allocation-free and deterministic:
// the GPX and FIT exporters rebuild the speeds of a stored ride with them and
// must land on the same values as the live ride did.
#pragma once

#include "app/routes/route.hpp"

namespace torvi::routes {

inline constexpr double bike_mass_kg = 8.5;
inline constexpr double min_rider_weight_kg = 40.0;
inline constexpr double gravity_m_s2 = 9.80665;
inline constexpr double rolling_resistance = 0.004;
inline constexpr double air_drag_kg_m = 0.196;  // force = factor × v², v in m/s
inline constexpr double drivetrain_efficiency = 0.97;
inline constexpr double max_speed_kmh = 85.0;
inline constexpr double grade_window_half_km = 0.15;
inline constexpr double min_grade_window_km = 0.01;
inline constexpr double max_grade_pct = 15.0;

// Grade in percent at `position_km` (±15, rounded half up to 0.1): the mean
// slope over ±0.15 km around the point, inside the route. `direction` is +1 on
// a lap ridden forward and −1 on a lap ridden backwards (position mirrored by
// the caller), which turns the sign. Never −0.
double route_grade_at(const Route& route, double position_km, int direction);

// Steady speed in km/h (0 … 85, rounded half up to 0.1) that `power_w` at the
// pedals holds on `grade_pct` for a rider of `weight_kg` (at least 40 counted).
double speed_for_power(double power_w, double grade_pct, double weight_kg);

// Speed in km/h one second later when the rider does not pedal (0 … 85,
// rounded half up to 0.1).
double coast_speed_step(double speed_kmh, double grade_pct, double weight_kg);

}  // namespace torvi::routes
