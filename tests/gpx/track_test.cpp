/*
 * Checks the arithmetic that moves a rider along a route: seconds per row, position, grade and
 * elevation at a kilometre, and the cursor's advance. The expected values follow from
 * `fixture_route`, which runs 1 km north, then 1 km east over a 10 m hill.
 */
#include "app/gpx/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/gpx/gpx_test_support.hpp"

namespace torvi::gpx {
namespace {

using testing::fixture_route;

TEST(Track, step_duration_is_one_to_five_seconds) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(step_duration_s(std::nullopt, 5000), 1.0);
  EXPECT_EQ(step_duration_s(1000, 3500), 2.5);
  EXPECT_EQ(step_duration_s(1000, 1200), 1.0);
  EXPECT_EQ(step_duration_s(1000, 31000), 5.0);
  EXPECT_EQ(step_duration_s(5000, 1000), 1.0);
  // The difference of these two does not fit into 64 bits; wrapping around would turn the longest
  // step into a backwards one.
  EXPECT_EQ(step_duration_s(min, max), 5.0) << "saturates";
  EXPECT_EQ(step_duration_s(max, min), 1.0);
}

TEST(Track, position_interpolates_between_neighbours_and_clamps_at_the_ends) {
  const routes::Route route = fixture_route();
  EXPECT_EQ(track_position_at_km(route, -1.0), (LatLon{30.0, 120.0}));
  EXPECT_EQ(track_position_at_km(route, std::nan("")), (LatLon{30.0, 120.0}));
  EXPECT_EQ(track_position_at_km(route, 0.5), (LatLon{30.005, 120.0}));
  EXPECT_EQ(track_position_at_km(route, 1.0), (LatLon{30.01, 120.0}));
  EXPECT_EQ(track_position_at_km(route, 1.25), (LatLon{30.01, 120.0025}));
  // A ten-millionth of a kilometre past the corner is about 1e-9 degrees of longitude, which must
  // not show in the result.
  EXPECT_EQ(track_position_at_km(route, 1.0000001), (LatLon{30.01, 120.0}));
  EXPECT_EQ(track_position_at_km(route, 9.0), (LatLon{30.01, 120.01}));
  routes::Route single = route;
  single.track.resize(1);
  EXPECT_EQ(track_position_at_km(single, 1.5), (LatLon{30.0, 120.0}));
  single.track.clear();
  EXPECT_FALSE(track_position_at_km(single, 1.5));
}

TEST(Track, grade_window_cursor_and_elevation) {
  const routes::Route route = fixture_route();
  EXPECT_EQ(grade_around_km(route, 0.5), 0.0);
  EXPECT_EQ(grade_around_km(route, 1.25), 2.0);  // 10 m over 0.5 km
  EXPECT_EQ(grade_around_km(route, 1.75), -2.0);
  EXPECT_EQ(grade_around_km(route, 1.995), -2.0);  // window cut at the end
  // 0.26 of the 0.5 km rise: 100 + 10 × 0.52 = 105.2.
  EXPECT_EQ(elevation_at_km(route, 1.26), 105.2);
  // 36 km/h is 0.01 km a second, so 5 s add 0.05 km.
  EXPECT_EQ(advance_cursor(route, 1.0, 5.0, 36.0), 1.05);
  EXPECT_EQ(advance_cursor(route, 1.99, 5.0, 36.0), 2.0) << "never past the end";
}

}  // namespace
}  // namespace torvi::gpx
