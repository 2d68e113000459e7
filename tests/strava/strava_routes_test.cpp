// The Strava route list (items and paging) and routes built from Strava's
// streams.
#include "app/strava/strava_route_catalog.hpp"

#include <gtest/gtest.h>

#include "app/strava/strava_route_import.hpp"
#include "app/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::strava {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A valid ride route of 12345 metres. The changes replace whole top-level keys, so a case names
// just the key it is about.
json route_item(json id, json changes = json::object()) {
  json item = {{"id", std::move(id)}, {"type", 1}, {"name", "Loop"}, {"distance", 12345}};
  item.update(changes);
  return item;
}

// The ids run on from first_id: page_of(201, 199) holds 201 to 399 and so shares none with
// page_of(1, 200). Paging looks at ids, which makes this choice matter in the tests below.
json page_of(int first_id, int count) {
  json page = json::array();
  for (int k = 0; k < count; ++k) page.push_back(route_item(first_id + k));
  return page;
}

TEST(StravaRouteItems, only_ride_routes_with_an_id_and_a_name) {
  struct Case {
    const char* what;
    json item;
    std::optional<std::string> id;
  };
  // An empty id means that the item must be refused. The type has to be a JSON integer, so 1.0 and
  // "1" fail although they look like 1. A null id_str falls back to id, but an id_str that is
  // present and malformed refuses the item even when id would be usable.
  const std::vector<Case> cases = {
      {"type 6", route_item(5, {{"type", 6}}), "5"},
      {"type 7", route_item(5, {{"type", 7}}), "5"},
      {"type 2", route_item(5, {{"type", 2}}), std::nullopt},
      {"type as text", route_item(5, {{"type", "1"}}), std::nullopt},
      {"type 1.0", route_item(5, {{"type", 1.0}}), std::nullopt},
      {"no type", json{{"id", 5}, {"name", "x"}}, std::nullopt},
      {"id_str null, id 77", route_item(77, {{"id_str", nullptr}}), "77"},
      {"id_str 007 is not replaced by id", route_item(77, {{"id_str", "007"}}), std::nullopt},
      {"name not a text", route_item(5, {{"name", 5}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto route = parse_strava_route(c.item);
    EXPECT_EQ(route ? std::optional(route->id) : std::nullopt, c.id);
  }

  // The name starts with an ideographic space, which is trimmed like a plain one, and its 200
  // letters are cut to 160. The 12345 metres become 12.345 km, and a negative climb is passed on
  // as it is.
  const auto full = parse_strava_route(route_item("12", {{"name", " \u3000" + std::string(200, 'n') + " "},
                                                         {"elevation_gain", -3.5},
                                                         {"updated_at", "2024-05-01T06:30:00Z"},
                                                         {"map", {{"summary_polyline", "abc"}}}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(route_summary_json(*full).dump(),
            R"({"climbM":-3.5,"distanceKm":12.345,"id":"12","name":")" + std::string(160, 'n') +
                R"(","summaryPolyline":"abc","updatedAt":"2024-05-01T06:30:00Z"})");
  // A blank name gets the default title, whereas a name that is not a text refuses the item in the
  // table above. An updated_at of the wrong type only becomes null.
  const auto bare = parse_strava_route(json{{"id", 3}, {"type", 1}, {"name", "  "}, {"updated_at", 5}});
  EXPECT_EQ(
      route_summary_json(*bare).dump(),
      R"({"climbM":null,"distanceKm":null,"id":"3","name":"Strava 骑行路线","summaryPolyline":null,"updatedAt":null})");
}

TEST(StravaRoutePaging, pages_of_200_continue_until_short_repeated_or_the_twentieth) {
  RoutePaging full;
  EXPECT_EQ(route_list_path("42", full.page), "/athletes/42/routes?per_page=200&page=1");
  // True asks for another page and false ends the list. 200 items fill a page, so the 199 that
  // follow are taken and mark the end, giving 399 routes.
  EXPECT_EQ(take_route_page(full, page_of(1, 200)), true);
  EXPECT_EQ(take_route_page(full, page_of(201, 199)), false);
  EXPECT_EQ(full.routes.size(), 399u);

  RoutePaging repeated;
  EXPECT_EQ(take_route_page(repeated, page_of(1, 200)), true);
  // A full page would normally ask for more. Since its ids were all met before, it adds nothing
  // and paging stops, so a server that repeats a page cannot keep the loop running.
  EXPECT_EQ(take_route_page(repeated, page_of(1, 200)), false);
  EXPECT_EQ(repeated.routes.size(), 200u);

  RoutePaging long_list;
  // Multiplying by 1000 keeps the ids of the pages apart (1000 to 1199, then 2000 to 2199), so no
  // page counts as repeated. Nineteen pages bring 3800 routes, and the twentieth makes 4000 and
  // ends the list although it is full.
  for (unsigned page = 1; page < 20; ++page)
    ASSERT_EQ(take_route_page(long_list, page_of(page * 1000, 200)), true);
  EXPECT_EQ(route_list_path("42", long_list.page), "/athletes/42/routes?per_page=200&page=20");
  EXPECT_EQ(take_route_page(long_list, page_of(99000, 200)), false);
  EXPECT_EQ(long_list.routes.size(), 4000u);

  RoutePaging seen;  // an id once met never returns, whether its item was taken or not
  EXPECT_EQ(
      take_route_page(seen, json::array({route_item(1, {{"type", 2}}), route_item(1), json{{"id", "x"}}})),
      false);
  EXPECT_TRUE(seen.routes.empty());
  EXPECT_EQ(take_route_page(seen, json::array()), false);
  // An empty array is a normal end of the list, but an answer that is no array is an error, so a
  // broken reply is not mistaken for a finished list.
  EXPECT_EQ(take_route_page(seen, json::object()).error(),
            (StravaError{502, "Strava 返回了无法读取的路线列表。"}));
}

// Array-form streams of the given samples.
json streams(json distance, json latlng, json altitude) {
  // The entries stand in a different order from the parameters, so the type text has to identify
  // each stream, not its place in the array.
  return json::array({{{"type", "latlng"}, {"data", std::move(latlng)}},
                      {{"type", "distance"}, {"data", std::move(distance)}},
                      {{"type", "altitude"}, {"data", std::move(altitude)}}});
}

// Latitude and longitude both equal the index of the sample, so a track point shows which sample
// it came from.
const json four_positions = json::array({{0, 0}, {1, 1}, {2, 2}, {3, 3}});

// Without a climb the route has to work it out from the altitudes; with one, that value is used.
StravaRouteSummary summary_of(std::optional<double> climb = std::nullopt) {
  return {.id = "12345", .name = "Loop", .climb_m = climb, .updated_at = "2024-05-01T06:30:00Z"};
}

TEST(StravaRouteStreams, samples_at_one_distance_keep_the_last_and_the_climb_comes_from_the_profile) {
  // Samples 1 and 2 both lie at 5 metres and the later one stays, so the track holds positions 0,
  // 2 and 3. The altitudes left are 100, 103 and 110, which climb 3 + 7 = 10 metres. With the
  // dropped 105 still in the profile the climb would be 12.
  const auto route = route_from_streams(streams({0, 5, 5, 12}, four_positions, {100, 105, 103, 110}),
                                        summary_of(), "https://www.strava.com");
  ASSERT_TRUE(route) << route.error().message;
  std::vector<std::vector<double>> track;
  for (const auto& p : route->track) track.push_back({p.lat, p.lon, p.km});
  EXPECT_EQ(track, (std::vector<std::vector<double>>{{0, 0, 0}, {2, 2, 0.005}, {3, 3, 0.012}}));
  EXPECT_EQ(route->climb_m, 10);
  EXPECT_EQ(route->distance_km, 0.012);
  EXPECT_EQ(route->finish_elevation_m, 110);
  EXPECT_EQ(route->id, "strava-12345");
  EXPECT_EQ(route->name, "Loop");
  EXPECT_TRUE(route->elevation_every_250m.empty());
  EXPECT_EQ(route->extra.at("source"), "https://www.strava.com/routes/12345");
  EXPECT_EQ(route->extra.at("stravaRouteId"), "12345");
  EXPECT_EQ(route->extra.at("stravaUpdatedAt"), "2024-05-01T06:30:00Z");

  EXPECT_EQ(
      route_from_streams(streams({0, 5, 5, 12}, four_positions, {100, 105, 103, 110}), summary_of(250.5), "")
          ->climb_m,
      250.5);
  // Called directly, the climb adds up the rises and ignores the drop: 5 from 100 to 105, then 7
  // from 103 to 110.
  EXPECT_EQ(route_climb_m({{0, 100}, {0.1, 105}, {0.2, 103}, {0.3, 110}}), 12);

  // The same samples keyed by type give the same route.
  const json keyed = {{"distance", {{"data", {0, 5, 5, 12}}}},
                      {"latlng", {{"data", four_positions}}},
                      {"altitude", {{"data", {100, 105, 103, 110}}}}};
  EXPECT_EQ(route_from_streams(keyed, summary_of(), "https://www.strava.com"), route);
}

TEST(StravaRouteStreams, refusals) {
  // Any gap, disorder or value out of range in the streams gives this one answer; only streams
  // that are sound but too short get the other.
  const StravaError misaligned{422, "Strava 未返回完整且对齐的经纬度、海拔和里程。"};
  const StravaError too_short{422, "这条路线的有效里程不足 10 米。"};
  struct Case {
    const char* what;
    json streams;
    std::optional<StravaError> error;
  };
  // The pairs mark the limits: 9 metres is refused and 10 is accepted, and latitude 90 with
  // longitude -180 still counts as a valid position while 90.5 does not. Two samples are the
  // fewest that an accepted case has.
  const std::vector<Case> cases = {
      {"decreasing distance", streams({0, 8, 6}, {{0, 0}, {0, 0}, {0, 0}}, {1, 1, 1}), misaligned},
      {"shorter than 10 m", streams({0, 4, 9}, {{0, 0}, {0, 0}, {0, 0}}, {1, 1, 1}), too_short},
      {"10 m", streams({0, 10}, {{0, 0}, {0, 0}}, {1, 1}), std::nullopt},
      {"latitude 90, longitude -180", streams({0, 10}, {{90, -180}, {0, 0}}, {1, 1}), std::nullopt},
      {"latitude 90.5", streams({0, 10}, {{90.5, 0}, {0, 0}}, {1, 1}), misaligned},
      {"altitude null", streams({0, 10}, {{0, 0}, {0, 0}}, {1, nullptr}), misaligned},
      {"one sample", streams({0}, {{0, 0}}, {1}), misaligned},
      {"altitude not aligned", streams({0, 10}, {{0, 0}, {0, 0}}, {1}), misaligned},
      {"position with one number", streams({0, 10}, {{0, 0}, {0}}, {1, 1}), misaligned},
      {"no altitude stream", json::array({{{"type", "distance"}, {"data", {0, 10}}}}), misaligned},
      {"data not an array", json{{"distance", {{"data", 5}}}}, misaligned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto route = route_from_streams(c.streams, summary_of(), "");
    // An accepted route becomes an empty optional, so success and the expected error can be
    // compared in one step.
    EXPECT_EQ(route ? std::nullopt : std::optional(route.error()), c.error);
  }
}

TEST(StravaRouteCopies, a_copy_is_current_only_with_the_same_update_text) {
  const std::map<std::string, ordered_json> noted = {{"stravaUpdatedAt", "2024-05-01T06:30:00Z"}};
  EXPECT_TRUE(route_copy_is_current(noted, "2024-05-01T06:30:00Z"));
  EXPECT_FALSE(route_copy_is_current(noted, "2024-05-02T06:30:00Z"));
  EXPECT_FALSE(route_copy_is_current(noted, nullptr));
  EXPECT_FALSE(route_copy_is_current({}, "2024-05-01T06:30:00Z"));
  // Two missing update texts do not count as equal: without a text on both sides nothing shows
  // that the copy is current.
  EXPECT_FALSE(route_copy_is_current({{"stravaUpdatedAt", nullptr}}, nullptr));

  RouteCatalog catalog;
  catalog.routes.push_back(route_summary_json(summary_of()));
  EXPECT_TRUE(catalog_confirms_copy(catalog, "12345", noted));
  // "1234" is the beginning of the stored id "12345", so this fails if ids are matched by prefix
  // instead of as a whole.
  EXPECT_FALSE(catalog_confirms_copy(catalog, "1234", noted));
}

TEST(StravaRouteCopies, written_copy_reads_back_and_foreign_or_short_files_are_no_copy) {
  TempDir dir;
  auto route =
      route_from_streams(streams({0, 5, 5, 12}, four_positions, {100, 105, 103, 110}), summary_of(), "");
  ASSERT_TRUE(route);
  ASSERT_TRUE(write_imported_route(dir.path(), *route));
  const auto path = imported_route_path(dir.path(), "strava-12345");
  EXPECT_EQ(path, dir.path() / "strava-routes" / "strava-12345.json");
  const auto text = read_file(path).value();
  EXPECT_TRUE(text.ends_with("}\n"));
  // The whole route is compared, so a field that writing or reading loses shows up here, the extra
  // values included.
  EXPECT_EQ(usable_route_copy(text, "strava-12345"), route);
  // The id inside the file must be the one asked for; a valid file of another route is no copy.
  EXPECT_FALSE(usable_route_copy(text, "strava-1"));

  // One point is left, so the text written next is well-formed JSON that is still refused for its
  // content. The "{" after it fails earlier, at parsing.
  route->track.resize(1);
  EXPECT_FALSE(usable_route_copy(routes::write_route_json(*route), "strava-12345"));
  EXPECT_FALSE(usable_route_copy("{", "strava-12345"));
}

}  // namespace
}  // namespace torvi::strava
