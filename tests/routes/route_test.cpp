/*
 * Checks how a route is read from JSON text and written back. parse_route_json accepts the known
 * fields in any order, keeps unknown ones in extra, and reports a refusal with a message, line and
 * column. write_route_json puts the known fields in a fixed order with the extra keys behind them,
 * while route_to_value merges both in key order. Several tests compare the complete output text,
 * so even a moved key or a changed number form fails them.
 */
#include "app/routes/route.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace torvi::routes {
namespace {

TEST(ParseRouteJson, MinimalDocumentRoundTripsWithFloatsAndEmptyLists) {
  // The fields come in reverse and with spaces around the document. The three lists are absent,
  // which is allowed and leaves them empty.
  const auto route =
      parse_route_json(R"( {"finishElevationM":5,"climbM":0,"distanceKm":1,"name":"N","id":"x"} )");
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->id, "x");
  EXPECT_TRUE(route->elevation_profile.empty());
  EXPECT_TRUE(route->elevation_every_250m.empty());
  EXPECT_TRUE(route->track.empty());
  // Whole numbers in known fields come back as floats, because they are stored as doubles, and the
  // lists are written even when empty.
  EXPECT_EQ(write_route_json(*route),
            R"({"id":"x","name":"N","distanceKm":1.0,"climbM":0.0,"elevationProfile":[],)"
            R"("elevationEvery250m":[],"finishElevationM":5.0,"track":[]})");
}

TEST(ParseRouteJson, KeepsExtraKeysSortedWithTheirNumberForm) {
  const auto route = parse_route_json(
      R"({"id":"r","name":"北京","region":"a","order":2,"distanceKm":2,"climbM":1.5,"finishElevationM":-0.0,)"
      R"("stats":{"b":1,"a":2.0},"elevationProfile":[[0,1],[2,3.25]],"elevationEvery250m":[1],"track":[[39.9,116.3,0]]})");
  ASSERT_TRUE(route) << route.error().text();
  // Known fields turn into floats, but extra values keep their form: order stays 2 and stats keeps
  // 1 beside 2.0. The sign of -0.0 survives. Keys inside stats keep their own order; only the
  // top-level extra keys are sorted.
  EXPECT_EQ(
      write_route_json(*route),
      R"({"id":"r","name":"北京","distanceKm":2.0,"climbM":1.5,"elevationProfile":[[0.0,1.0],[2.0,3.25]],)"
      R"("elevationEvery250m":[1.0],"finishElevationM":-0.0,"track":[[39.9,116.3,0.0]],)"
      R"("order":2,"region":"a","stats":{"b":1,"a":2.0}})");
  // The written text reads back to the same route.
  const auto again = parse_route_json(write_route_json(*route));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *route);
}

TEST(ParseRouteJson, LaterExtraKeyWinsAndCaseMatters) {
  const auto route = parse_route_json(
      R"({"Id":"a","x":1,"x":2,"id":"r","name":"n","distanceKm":1,"climbM":1,"finishElevationM":1})");
  ASSERT_TRUE(route) << route.error().text();
  // Repeating an extra key is allowed and the last value counts, whereas repeating a known field
  // is an error.
  EXPECT_EQ(route->extra.at("x"), 2);
  // Id differs from id in case, so it is an extra key here and does not clash with the real one.
  EXPECT_EQ(route->extra.at("Id"), "a");
}

TEST(ParseRouteJson, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // a part of the error message
  };
  // Covers wrong top-level types, bad syntax, wrong value types, tuples of the wrong length,
  // repeated fields and missing ones. When name and distanceKm are both missing, name is the one
  // reported. A document with only Id has no id at all.
  const Case cases[] = {
      {"top-level array", R"([{"id":"x","name":"N","distanceKm":1,"climbM":0,"finishElevationM":5}])",
       "expected struct Route"},
      {"string", R"("route")", "expected struct Route"},
      {"null", "null", "expected struct Route"},
      {"trailing", R"({"id":"x","name":"N","distanceKm":1,"climbM":0,"finishElevationM":5} x)",
       "trailing characters"},
      {"syntax", R"({"id":"x",)", ""},
      {"null climb", R"({"id":"x","name":"N","distanceKm":1,"climbM":null,"finishElevationM":5})",
       "invalid type: null"},
      {"string distance", R"({"id":"x","name":"N","distanceKm":"1","climbM":0,"finishElevationM":5})",
       "invalid type: string"},
      {"numeric id", R"({"id":1,"name":"N","distanceKm":1,"climbM":0,"finishElevationM":5})", "invalid type"},
      {"track pair",
       R"({"id":"x","name":"N","distanceKm":1,"climbM":0,"finishElevationM":5,"track":[[1,2]]})",
       "invalid length 2"},
      {"track quad",
       R"({"id":"x","name":"N","distanceKm":1,"climbM":0,"finishElevationM":5,"track":[[1,2,3],[1,2,3,4]]})",
       "invalid length 4"},
      {"profile triple",
       R"({"id":"x","name":"N","distanceKm":1,"climbM":0,"finishElevationM":5,"elevationProfile":[[1,2,3]]})",
       "invalid length 3"},
      {"250-m text",
       R"({"id":"x","name":"N","distanceKm":1,"climbM":0,"finishElevationM":5,"elevationEvery250m":["1"]})",
       "invalid type"},
      {"duplicate id", R"({"id":"x","name":"N","id":"y","distanceKm":1,"climbM":0,"finishElevationM":5})",
       "duplicate field `id`"},
      {"duplicate track",
       R"({"id":"x","name":"N","distanceKm":1,"climbM":0,"finishElevationM":5,"track":[],"track":[]})",
       "duplicate field `track`"},
      {"missing name and distance", R"({"id":"x","climbM":0,"finishElevationM":5})", "missing field `name`"},
      {"missing climb", R"({"id":"x","name":"N","distanceKm":1,"finishElevationM":5})",
       "missing field `climbM`"},
      {"missing finish", R"({"id":"x","name":"N","distanceKm":1,"climbM":0})",
       "missing field `finishElevationM`"},
      {"only Id", R"({"Id":"x","name":"N","distanceKm":1,"climbM":0,"finishElevationM":5})",
       "missing field `id`"},
  };
  for (const auto& c : cases) {
    const auto route = parse_route_json(c.text);
    // Fatal because error() is read next, which needs a failed result.
    ASSERT_FALSE(route) << c.name;
    // Searching for a fragment leaves the rest of the message free to change.
    EXPECT_NE(route.error().message.find(c.message), std::string::npos)
        << c.name << ": " << route.error().text();
  }
}

TEST(ParseRouteJson, ReportsWhereTheFaultIs) {
  const auto duplicate = parse_route_json("{\"id\":\"x\",\n \"id\":\"y\"}");
  ASSERT_FALSE(duplicate);
  // This document also lacks name and more, yet the repeated id is reported, since it is met while
  // reading. Column 6 is the colon after the second id key, counting from 1.
  EXPECT_EQ(duplicate.error().line, 2u);
  EXPECT_EQ(duplicate.error().column, 6u);
  const auto missing = parse_route_json("{\"id\":\"x\"\n}");
  ASSERT_FALSE(missing);
  // A missing field is known only once the object ends, so the position is that of the closing
  // brace.
  EXPECT_EQ(missing.error().text(), "missing field `name` at line 2 column 1");
}

TEST(WriteRouteJson, WritesNonFiniteNumbersAsNullAndEscapesOnlyWhatJsonNeeds) {
  Route route;
  route.id = "a\"b\\c";
  route.name = "佘山\n";
  // JSON has no infinity or NaN, so both are written as null.
  route.distance_km = std::numeric_limits<double>::infinity();
  route.climb_m = std::nan("");
  route.finish_elevation_m = 1e-7;
  const std::string text = write_route_json(route);
  // The quote, backslash and line break are escaped, and the Chinese characters stay as they are.
  // The finish elevation shows the two-digit exponent the writer uses.
  EXPECT_EQ(text, R"({"id":"a\"b\\c","name":"佘山\n","distanceKm":null,"climbM":null,"elevationProfile":[],)"
                  R"("elevationEvery250m":[],"finishElevationM":1e-07,"track":[]})");
  // Writing is therefore not reversible for such a route: it must have finite numbers to be read
  // back.
  EXPECT_FALSE(parse_route_json(text));  // null is not a number
}

TEST(RouteToValue, MixesNamedAndExtraKeysInOneAscendingOrder) {
  auto route = parse_route_json(
      R"({"id":"r","name":"n","order":3,"distanceKm":2,"climbM":1,"climbSource":"dem","finishElevationM":1,)"
      R"("track":[[1,2,3]],"elevationProfile":[[0,1]]})");
  ASSERT_TRUE(route);
  route->climb_m = std::nan("");
  // Unlike the written text, the value sorts its keys by name: climbSource falls between climbM
  // and distanceKm, and order comes before track.
  const nlohmann::json value = route_to_value(*route);
  EXPECT_EQ(value.dump(),
            R"({"climbM":null,"climbSource":"dem","distanceKm":2.0,"elevationEvery250m":[],)"
            R"("elevationProfile":[[0.0,1.0]],"finishElevationM":1.0,"id":"r","name":"n","order":3,)"
            R"("track":[[1.0,2.0,3.0]]})");
}

}  // namespace
}  // namespace torvi::routes
