/*
 * Checks the route list given to clients: its order, the fields of an entry and the thinned-out
 * track preview. The tests fill a RouteLibrary through insert_route, ask route_catalog_json for
 * the list with one id pinned, and compare ids, text or preview points.
 */
#include "app/routes/route_catalog.hpp"

#include <gtest/gtest.h>

namespace torvi::routes {
namespace {

// The order is any JSON value, so that tests can pass wrong types. Without one the key is left out
// entirely.
Route named(std::string id, std::string name, std::optional<nlohmann::ordered_json> order) {
  Route route;
  route.id = std::move(id);
  route.name = std::move(name);
  route.distance_km = 1;
  if (order) route.extra["order"] = *order;
  return route;
}

std::vector<std::string> catalog_ids(const RouteLibrary& library, std::string_view pinned) {
  const nlohmann::json list = route_catalog_json(library, pinned);
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(entry["id"]);
  return ids;
}

TEST(RouteCatalog, PinsTheDefaultThenSortsByOrderAndName) {
  RouteLibrary library;
  // Inserted out of order on purpose. Integer orders sort first, -1 before 1. The two routes with
  // order 3 and name C are settled by id. The float 2.0, the text "3" and 9223372036854775808, one
  // above the signed 64-bit maximum, count as no order, so those routes sort by name behind the
  // others.
  for (Route route :
       {named("jietaisi", "戒台寺", 2), named("aaa", "A", 5), named("gpx-1", "Z local", 1),
        named("gpx-2", "Y local", -1), named("strava-1", "b", std::nullopt),
        named("strava-2", "a", std::nullopt), named("strava-3", "ab", std::nullopt),
        named("gpx-float", "0", nlohmann::ordered_json::parse("2.0")), named("gpx-text", "1", "3"),
        named("gpx-huge", "2", nlohmann::ordered_json::parse("9223372036854775808")), named("zzz", "C", 3),
        named("yyy", "C", 3)}) {
    insert_route(library, std::move(route));
  }
  EXPECT_EQ(catalog_ids(library, "jietaisi"),
            (std::vector<std::string>{"jietaisi", "gpx-2", "gpx-1", "yyy", "zzz", "aaa", "gpx-float",
                                      "gpx-text", "gpx-huge", "strava-2", "strava-3", "strava-1"}));
  // Whatever route is pinned comes first; the rest keep their order.
  EXPECT_EQ(catalog_ids(library, "aaa").front(), "aaa");
  EXPECT_EQ(catalog_ids(library, "aaa")[1], "gpx-2");
}

TEST(RouteCatalog, WritesEntriesWithCopiedExtraKeysOnlyWhenPresent) {
  RouteLibrary library;
  Route route = named("strava-9", "S", 7);
  route.climb_m = std::nan("");
  route.extra["source"] = "https://example.invalid/x";
  route.extra["stravaRouteId"] = 123;
  // Set to show that additional keys are copied selectively. The order passed to named is missing
  // from the entry as well.
  route.extra["gpsNote"] = "not copied";
  // Preview coordinates are rounded to five decimals. The second point must come out as plain 0.0,
  // not -0.0.
  route.track = {{39.8834249, 116.088445, 0}, {-0.000005, 0.000004, 1}};
  insert_route(library, route);
  const auto list = route_catalog_json(library, "jietaisi");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(
      list[0].dump(),
      R"({"climbM":null,"distanceKm":1.0,"id":"strava-9","name":"S","pointCount":2,)"
      R"("preview":[[39.88342,116.08845],[0.0,0.0]],"source":"https://example.invalid/x","stravaRouteId":123})");
}

// Gives point i the latitude i, so the returned latitudes are the indices the preview picked.
std::vector<double> preview_latitudes(std::size_t points) {
  Route route = named("r", "r", std::nullopt);
  for (std::size_t i = 0; i < points; ++i) route.track.push_back({static_cast<double>(i), 0, 0});
  RouteLibrary library;
  insert_route(library, route);
  const nlohmann::json list = route_catalog_json(library, "x");
  std::vector<double> lats;
  for (const auto& pair : list[0]["preview"]) lats.push_back(pair[0]);
  return lats;
}

TEST(RouteCatalog, PreviewsAtMost48PointsIncludingBothEnds) {
  EXPECT_EQ(preview_latitudes(0).size(), 0u);
  EXPECT_EQ(preview_latitudes(48).size(), 48u);
  EXPECT_EQ(preview_latitudes(48).back(), 47);
  const auto of49 = preview_latitudes(49);
  ASSERT_EQ(of49.size(), 48u);
  // With 49 points the stride is 48 / 47. Entry 46 falls at 46.98 and is cut to 46, while entry 47
  // lands on 48, the last point.
  EXPECT_EQ(of49[46], 46);
  EXPECT_EQ(of49[47], 48);  // index 47 skipped
  const auto of1000 = preview_latitudes(1000);
  ASSERT_EQ(of1000.size(), 48u);
  EXPECT_EQ(of1000.front(), 0);
  EXPECT_EQ(of1000.back(), 999);
}

}  // namespace
}  // namespace torvi::routes
