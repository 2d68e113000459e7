/*
 * Balances rolling resistance, gravity and air drag to turn slope and rider weight into speeds,
 * and reads the slope itself from the route's elevation lookup. The two speed functions take the
 * grade as a plain percentage and share the mass and resistance helpers. Nothing is remembered
 * between calls, so the caller carries the coasting speed from one second to the next.
 */
#include "app/routes/ride_physics.hpp"

#include <algorithm>
#include <cmath>

#include "app/routes/route_library.hpp"
#include "app/support/number_text.hpp"

namespace torvi::routes {
namespace {

constexpr int speed_bisection_steps = 24;
constexpr double max_speed_m_s = max_speed_kmh / 3.6;

// fmax also turns a NaN weight into the minimum.
double total_mass_kg(double weight_kg) { return std::fmax(weight_kg, min_rider_weight_kg) + bike_mass_kg; }

// Rolling resistance plus the slope's pull, per unit of weight (m × g).
double resistance_factor(double grade_pct) {
  const double theta = std::atan(grade_pct / 100.0);
  return rolling_resistance * std::cos(theta) + std::sin(theta);
}

}  // namespace

double route_grade_at(const Route& route, double position_km, int direction) {
  const double before = position_km - grade_window_half_km;
  const double after = position_km + grade_window_half_km;
  const double a = std::isnan(before) ? 0.0 : std::max(before, 0.0);
  const double b = std::isnan(after) ? route.distance_km : std::min(after, route.distance_km);
  if (b - a < min_grade_window_km) return 0.0;
  // Metres per kilometre divided by 10 is percent: 15 m over 0.3 km gives 5.
  const double g = (route_value_at_km(route, b) - route_value_at_km(route, a)) / (b - a) / 10.0;
  const double grade = round_half_up(std::clamp(g, -max_grade_pct, max_grade_pct), 10.0);
  // Adding 0.0 turns the −0.0 of a flat reversed lap into +0.0.
  return grade * static_cast<double>(direction) + 0.0;
}

double speed_for_power(double power_w, double grade_pct, double weight_kg) {
  if (power_w <= 0.0) return 0.0;
  const double wheel_w = drivetrain_efficiency * power_w;
  const double force_n = resistance_factor(grade_pct) * total_mass_kg(weight_kg) * gravity_m_s2;
  const auto need = [&](double v) { return (air_drag_kg_m * v * v + force_n) * v; };
  double hi = max_speed_m_s;
  // Downhill, air drag alone balances the pull at this speed; no power goes slower.
  double lo = std::fmin(std::sqrt(std::fmax(-force_n / air_drag_kg_m, 0.0)), hi);
  // From lo upwards the needed power rises steadily, so halving closes in on the balance speed, or
  // on the cap when the power exceeds it.
  for (int i = 0; i < speed_bisection_steps; ++i) {
    const double mid = (lo + hi) * 0.5;
    if (wheel_w > need(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The midpoint in km/h: 3.6 / 2 = 1.8.
  return round_half_up((lo + hi) * 1.8, 10.0);
}

double coast_speed_step(double speed_kmh, double grade_pct, double weight_kg) {
  const double m = total_mass_kg(weight_kg);
  const double v = speed_kmh / 3.6;
  const double next = v + (-air_drag_kg_m * v * v - gravity_m_s2 * m * resistance_factor(grade_pct)) / m;
  return round_half_up(std::clamp(next * 3.6, 0.0, max_speed_kmh), 10.0);
}

}  // namespace torvi::routes
