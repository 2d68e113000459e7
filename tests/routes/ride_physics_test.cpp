/*
 * Checks the riding model with fixed numbers: speed from power and gradient, one step of coasting
 * without power, and the gradient a rider meets at a position. The gradient tests build small
 * artificial routes and query them directly, without preparing them first. Expected values are
 * rounded to one decimal, so a change in rounding, clamping or window length shows up here as well
 * as a change in the formulas.
 */
#include "app/routes/ride_physics.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/routes/route_library.hpp"

namespace torvi::routes {
namespace {

TEST(SpeedForPower, MatchesTheReferenceTableForA70KgRider) {
  struct Case {
    double power;
    double grade;
    double expected;
  };
  // No power or negative power gives 0. Steep descents stop at 85 km/h, as 1000 W on -15 % shows.
  const Case cases[] = {
      {200, 0, 34.0}, {200, 5, 15.5},    {200, 10, 8.6}, {200, -5, 56.2}, {100, 0, 26.1},
      {1, -10, 69.8}, {1000, -15, 85.0}, {0, 0, 0.0},    {-50, 3, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(speed_for_power(c.power, c.grade, 70.0), c.expected)
        << c.power << " W on " << c.grade << " %";
  }
}

TEST(SpeedForPower, CountsRidersLighterThan40KgAs40) {
  EXPECT_DOUBLE_EQ(speed_for_power(200, 0, 30.0), 34.7);
  EXPECT_DOUBLE_EQ(speed_for_power(200, 0, 40.0), 34.7);
}

TEST(CoastSpeedStep, SlowsSpeedsUpOrRollsDownhill) {
  struct Case {
    double speed;
    double grade;
    double expected;
  };
  // From a standstill only the -10 % descent sets the rider moving. At 85 km/h on -15 % the speed
  // limit holds.
  const Case cases[] = {
      {30, 0, 29.2}, {30, 5, 27.5}, {30, -5, 31.0}, {0, -10, 3.4}, {0, 0, 0.0}, {0, 8, 0.0}, {85, -15, 85.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(coast_speed_step(c.speed, c.grade, 70.0), c.expected)
        << c.speed << " km/h on " << c.grade << " %";
  }
}

Route profile_route(std::vector<ProfilePoint> profile, double distance_km) {
  Route route;
  route.id = "test";
  route.distance_km = distance_km;
  route.elevation_profile = std::move(profile);
  // back() needs a point, so an empty profile falls back to 0.
  route.finish_elevation_m = route.elevation_profile.empty() ? 0.0 : route.elevation_profile.back().m;
  return route;
}

TEST(RouteGradeAt, UsesAWindowClippedToTheRoute) {
  // 5 % for the first kilometre, then flat.
  const Route route = profile_route({{0, 100}, {1, 150}, {2, 150}}, 2.0);
  // The window reaches 150 m to either side and is cut at the start: 7.5 m over 150 m is 5 %.
  EXPECT_DOUBLE_EQ(route_grade_at(route, 0.0, 1), 5.0);  // window [0, 0.15]
  EXPECT_DOUBLE_EQ(route_grade_at(route, 0.5, 1), 5.0);
  EXPECT_DOUBLE_EQ(route_grade_at(route, 2.0, 1), 0.0);    // window [1.85, 2]
  // The window from 0.85 to 1.15 km rises from 142.5 to 150 m: 7.5 m over 300 m.
  EXPECT_DOUBLE_EQ(route_grade_at(route, 1.0, 1), 2.5);    // half sloped, half flat
  EXPECT_DOUBLE_EQ(route_grade_at(route, 0.5, -1), -5.0);  // a lap ridden backwards
}

TEST(RouteGradeAt, ClampsWallsAndNeverGivesNegativeZero) {
  // 300 m in 1 km is 30 %, twice the limit.
  const Route wall = profile_route({{0, 0}, {1, 300}}, 1.0);
  EXPECT_DOUBLE_EQ(route_grade_at(wall, 0.5, 1), 15.0);
  EXPECT_DOUBLE_EQ(route_grade_at(wall, 0.5, -1), -15.0);

  const Route flat = profile_route({{0, 10}, {1, 10}}, 1.0);
  const double reversed = route_grade_at(flat, 0.5, -1);
  EXPECT_EQ(reversed, 0.0);
  // Needed on top of the comparison above, since -0.0 equals 0.0.
  EXPECT_FALSE(std::signbit(reversed));

  const Route tiny = profile_route({{0, 0}, {0.005, 5}}, 0.005);
  // A 5 m route is too short for a gradient, so the result is 0 and not the clamped 15.
  EXPECT_EQ(route_grade_at(tiny, 0.0, 1), 0.0);
}

TEST(RouteGradeAt, RoundsHalfStepsUp) {
  // 3.375 m over the window [0, 0.15] is exactly 2.25 %.
  const Route up = profile_route({{0, 0}, {0.15, 3.375}, {1, 3.375}}, 1.0);
  const Route down = profile_route({{0, 0}, {0.15, -3.375}, {1, -3.375}}, 1.0);
  // 22.5 tenths become 23, while -22.5 become -22: halves go towards plus infinity, not away from
  // zero.
  EXPECT_DOUBLE_EQ(route_grade_at(up, 0.0, 1), 2.3);
  EXPECT_DOUBLE_EQ(route_grade_at(down, 0.0, 1), -2.2);
}

TEST(RouteGradeAt, NonFinitePositionUsesTheWholeRoute) {
  const Route route = profile_route({{0, 0}, {2, 40}}, 2.0);
  // 40 m over 2 km.
  EXPECT_DOUBLE_EQ(route_grade_at(route, std::numeric_limits<double>::quiet_NaN(), 1), 2.0);
}

}  // namespace
}  // namespace torvi::routes
