/*
 * Checks what happens to a route between reading and use: preparing it, looking up heights along
 * it, and storing and finding it by id. prepare_route fills in a missing profile, smooths stepped
 * profiles of imported routes and closes near-loops, and the tests pair such a change with inputs
 * just outside its limits that must stay as they were. The id prefix matters throughout, since it
 * decides the smoothing, the origin and which routes can be offered for deletion.
 */
#include "app/routes/route_library.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace torvi::routes {
namespace {

Route with_profile(std::string id, std::vector<ProfilePoint> profile) {
  Route route;
  route.id = std::move(id);
  route.elevation_profile = std::move(profile);
  // The distance follows the last point. finish_elevation_m is left alone, so a test that depends
  // on it has to set it.
  route.distance_km = route.elevation_profile.empty() ? 1.0 : route.elevation_profile.back().km;
  return route;
}

TEST(PrepareRoute, BuildsAMissingProfileFromThe250mList) {
  Route route;
  route.id = "r";
  route.distance_km = 0.4;
  route.finish_elevation_m = 112;
  route.elevation_every_250m = {100, 110};
  prepare_route(route);
  // The samples land at 0 and 0.25 km, and the finish elevation closes the profile at the full 0.4
  // km.
  EXPECT_EQ(route.elevation_profile, (std::vector<ProfilePoint>{{0, 100}, {0.25, 110}, {0.4, 112}}));

  Route bare;
  bare.id = "r";
  bare.distance_km = 3;
  bare.finish_elevation_m = 7;
  prepare_route(bare);
  // With no samples at all, only the finish point can be built.
  EXPECT_EQ(bare.elevation_profile, (std::vector<ProfilePoint>{{3, 7}}));
}

TEST(PrepareRoute, DropsStagesAndKeepsOtherExtraKeys) {
  Route route = with_profile("r", {{0, 1}, {1, 2}});
  // Even an empty stages list has to go.
  route.extra["stages"] = nlohmann::ordered_json::array();
  route.extra["order"] = 4;
  prepare_route(route);
  EXPECT_FALSE(route.extra.contains("stages"));
  EXPECT_EQ(route.extra.at("order"), 4);
}

// 1 m steps held for three points each, 0.1 km apart.
std::vector<ProfilePoint> stepped_profile() {
  std::vector<ProfilePoint> profile;
  for (int step = 0; step < 4; ++step) {
    for (int k = 0; k < 3; ++k) {
      // Step 2 with k = 1 gives the point at 0.7 km and 102 m; in total there are twelve points.
      profile.push_back({(step * 3 + k) * 0.1, 100.0 + step});
    }
  }
  return profile;
}

TEST(PrepareRoute, TurnsStravaPlateausIntoARampThroughTheirMidpoints) {
  Route route = with_profile("strava-1", stepped_profile());
  prepare_route(route);
  // Twelve points become eight. The two inner steps shrink to one point each, at 0.4 and 0.7 km,
  // so the height now climbs steadily between them. The outer steps keep their points, which
  // leaves start and finish in place.
  const std::vector<ProfilePoint> expected = {
      {0.0, 100},
      {0.1, 100},
      {0.2, 100},  // first step unchanged
      {(0.3 + 0.5) * 0.5, 101},
      {(0.6 + 0.8) * 0.5, 102},  // midpoints
      {0.9, 103},
      {1.0, 103},
      {1.1, 103},  // last step unchanged
  };
  ASSERT_EQ(route.elevation_profile.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Distances get a tolerance because the midpoints are computed, whereas the heights are
    // carried over unchanged.
    EXPECT_NEAR(route.elevation_profile[i].km, expected[i].km, 1e-12) << i;
    EXPECT_EQ(route.elevation_profile[i].m, expected[i].m) << i;
  }

  // Same profile, different prefix: smoothing applies to strava- ids only.
  Route gpx = with_profile("gpx-1", stepped_profile());
  prepare_route(gpx);
  EXPECT_EQ(gpx.elevation_profile, stepped_profile());
}

TEST(PrepareRoute, LeavesPlateausThatDoNotLookLikeSteps) {
  // A flat stretch between single sloped points: neither neighbouring run is held.
  const std::vector<ProfilePoint> lone = {{0, 100},   {0.1, 102}, {0.2, 104}, {0.3, 104},
                                          {0.4, 104}, {0.5, 106}, {0.6, 108}};
  // The id qualifies for smoothing, so only the shape of the profile can be what prevents it.
  Route route = with_profile("strava-2", lone);
  prepare_route(route);
  EXPECT_EQ(route.elevation_profile, lone);

  // A held stretch longer than 1.5 km stays.
  std::vector<ProfilePoint> long_flat = stepped_profile();
  // Stretches the inner steps from 0.2 to 2 km, for example from 3 to 5 km, which is past the
  // limit.
  for (auto& p : long_flat) p.km *= 10;
  Route wide = with_profile("strava-3", long_flat);
  prepare_route(wide);
  EXPECT_EQ(wide.elevation_profile, long_flat);

  // A "strava-" prefix alone (6 bytes) is too short an id.
  Route prefix_only = with_profile("strava", stepped_profile());
  prepare_route(prefix_only);
  EXPECT_EQ(prefix_only.elevation_profile, stepped_profile());
}

// A 1 km course heading north whose finish comes back to `gap_m` east of the start.
Route loop_course(double gap_m, double finish_m) {
  Route route;
  route.id = "loop";
  route.distance_km = 1.0;
  const double lat0 = 31.1;
  // Turns metres into degrees of longitude at this latitude: 30 m is about 0.000315 degrees.
  const double dlon = gap_m / (111200.0 * std::cos(lat0 * 0.017453292519943295));
  for (int i = 0; i <= 10; ++i) {
    const double km = i * 0.1;
    // Latitude swings out by up to 0.001 degrees, about 111 m, and returns, while longitude drifts
    // evenly. The ends therefore differ by gap_m alone. The km values are simply assigned, not
    // measured from the points.
    route.track.push_back({lat0 + 0.001 * std::sin(km * 3.14159), 121.2 + dlon * km, km});
  }
  // The start is at 10 m, so finish_m sets the height difference between the ends.
  route.elevation_profile = {{0, 10}, {0.5, 20}, {1.0, finish_m}};
  route.finish_elevation_m = finish_m;
  return route;
}

TEST(PrepareRoute, ClosesLoopsOntoTheirStart) {
  // A 30 m gap and a 5 m height difference are both within the limits of 35 m and 8 m.
  Route route = loop_course(30, 15);
  const Route before = route;
  prepare_route(route);
  EXPECT_DOUBLE_EQ(route.track.back().lat, route.track.front().lat);
  EXPECT_DOUBLE_EQ(route.track.back().lon, route.track.front().lon);
  // Points 0 to 8 must stay put, which leaves points 9 and 10 to absorb the shift. A wider blend
  // would bend road that was correct.
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_EQ(route.track[i], before.track[i]) << i;   // before the blend zone
  EXPECT_NE(route.track[9].lon, before.track[9].lon);  // inside it
  // The finish takes the start's 10 m in place of 15, both in the field and in the last profile
  // point; the middle of the profile stays.
  EXPECT_EQ(route.finish_elevation_m, 10);
  EXPECT_EQ(route.elevation_profile.back().m, 10);
  EXPECT_EQ(route.elevation_profile[1].m, 20);
  EXPECT_EQ(route.distance_km, 1.0);
}

TEST(PrepareRoute, LeavesOpenCoursesAlone) {
  EXPECT_TRUE(is_closed_loop(loop_course(30, 15)));
  // One course breaks each limit: a 40 m gap in the first, 19 against 10 m in height in the
  // second.
  for (const Route& original : {loop_course(40, 15), loop_course(30, 19)}) {
    EXPECT_FALSE(is_closed_loop(original));
    Route route = original;
    prepare_route(route);
    // Compares the whole route, so a course that is not a loop must come through without any
    // change.
    EXPECT_EQ(route, original);
  }
  Route short_course = loop_course(0, 10);
  // The ends meet and the heights agree closely enough, so the distance alone rules it out: it
  // must be more than 0.1 km.
  short_course.distance_km = 0.1;
  const Route before = short_course;
  prepare_route(short_course);
  EXPECT_EQ(short_course, before);
}

TEST(RouteValueAtKm, InterpolatesAndHoldsTheEnds) {
  // Two points share 1 km, which makes a sudden rise from 110 to 130 m.
  const Route route = with_profile("r", {{0, 100}, {1, 110}, {1, 130}, {2, 120}});
  EXPECT_EQ(route_value_at_km(route, -1), 100);
  EXPECT_EQ(route_value_at_km(route, 0), 100);
  EXPECT_EQ(route_value_at_km(route, 0.5), 105);
  EXPECT_EQ(route_value_at_km(route, 1), 110);  // the first pair at that distance
  // Past the rise, interpolation starts from its upper point: halfway from 130 to 120.
  EXPECT_EQ(route_value_at_km(route, 1.5), 125);
  EXPECT_EQ(route_value_at_km(route, 2), 120);
  EXPECT_EQ(route_value_at_km(route, 9), 120);
  EXPECT_EQ(route_value_at_km(route, std::numeric_limits<double>::quiet_NaN()), 100);
  // Infinity gives the start height like NaN, unlike the finite 9 km, which gives the finish.
  EXPECT_EQ(route_value_at_km(route, std::numeric_limits<double>::infinity()), 100);

  Route empty;
  empty.finish_elevation_m = 42;
  // Without a profile the finish elevation is the only height known.
  EXPECT_EQ(route_value_at_km(empty, 0.3), 42);
  const Route single = with_profile("r", {{0.5, 7}});
  EXPECT_EQ(route_value_at_km(single, 3), 7);
}

TEST(RouteLibrary, FindsOnlyLocalGpxRoutesThatItHolds) {
  RouteLibrary library;
  insert_route(library, with_profile("gpx-a1", {{0, 1}}));
  insert_route(library, with_profile("jietaisi", {{0, 1}}));
  EXPECT_EQ(find_local_gpx_route("gpx-a1", library), "gpx-a1");
  EXPECT_EQ(find_local_gpx_route("gpx-b2", library), std::nullopt);
  EXPECT_EQ(find_local_gpx_route("jietaisi", library), std::nullopt);
  // The hyphen belongs to the prefix.
  EXPECT_EQ(find_local_gpx_route("gpx", library), std::nullopt);
  EXPECT_EQ(find_local_gpx_route(std::nullopt, library), std::nullopt);
  // An id that would name a file outside the route folder is never offered for deletion.
  insert_route(library, with_profile("gpx-../../profile", {{0, 1}}));
  // Refused although the library holds it and the prefix fits, so presence in the library is not
  // enough.
  EXPECT_EQ(find_local_gpx_route("gpx-../../profile", library), std::nullopt);
  // Taken out again so that the count at the end covers only the two ordinary routes.
  library.erase("gpx-../../profile");
  ASSERT_NE(active_route(library, "jietaisi"), nullptr);
  EXPECT_EQ(active_route(library, "jietaisi")->id, "jietaisi");
  EXPECT_EQ(active_route(library, "nosuch"), nullptr);

  Route replacement = with_profile("gpx-a1", {{0, 9}});
  replacement.name = "new";
  // Inserting an id that is already held replaces the old route, and the count stays at 2.
  insert_route(library, replacement);
  EXPECT_EQ(library.at("gpx-a1").name, "new");
  EXPECT_EQ(library.size(), 2u);
}

TEST(RouteLibrary, AdmitsOnlyRoutesWithATrackAndAPositiveDistance) {
  Route route;
  route.track = {{0, 0, 0}, {0, 0.001, 0.1}};
  route.distance_km = 0.1;
  EXPECT_TRUE(route_admissible(route));
  // The smallest positive double still passes: the rule is above zero, with no minimum length.
  route.distance_km = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(route_admissible(route));
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    route.distance_km = bad;
    EXPECT_FALSE(route_admissible(route)) << bad;
  }
  route.distance_km = 1;
  // One point is not a track, even with a valid distance.
  route.track.pop_back();
  EXPECT_FALSE(route_admissible(route));
}

TEST(RouteLibrary, RouteFileIdsMustBeSafeFileNames) {
  EXPECT_TRUE(route_file_id_allowed("gpx-1a2B_c-d", "gpx-"));
  EXPECT_TRUE(route_file_id_allowed("strava-3344", "strava-"));
  // In turn: nothing after the prefix, path separators and parent folders, a dot, a space, another
  // prefix, and a letter outside ASCII. Letters, digits, hyphen and underscore are what the
  // accepted ids above use.
  for (const char* id :
       {"gpx-", "gpx-../x", "gpx-a/b", "gpx-a\\b", "gpx-a.b", "gpx-a b", "strava-1", "gpx-é"}) {
    EXPECT_FALSE(route_file_id_allowed(id, "gpx-")) << id;
  }
  EXPECT_FALSE(route_file_id_allowed("gpx-1", "strava-"));
}

TEST(RouteLibrary, OriginIsReadOffTheIdPrefix) {
  // The prefix needs its hyphen and is case-sensitive. Whatever matches neither prefix counts as
  // built in, so "gpx" and "Strava-1" do too.
  const struct {
    std::string_view id;
    RouteOrigin origin;
  } cases[] = {{"jietaisi", RouteOrigin::builtin}, {"strava-12", RouteOrigin::strava},
               {"gpx-1-ab12", RouteOrigin::gpx},   {"gpx", RouteOrigin::builtin},
               {"Strava-1", RouteOrigin::builtin}, {"strava", RouteOrigin::builtin}};
  for (const auto& c : cases) EXPECT_EQ(route_origin(c.id), c.origin) << c.id;
}

}  // namespace
}  // namespace torvi::routes
