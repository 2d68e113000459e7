#include "app/gpx/gpx_import.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace torvi::gpx {
namespace {

// A track of `count` points going north from 30° N, `step_m` metres apart,
// each with an elevation element when `ele` is set.
std::string track_text(std::size_t count, double step_m, std::optional<double> ele = std::nullopt) {
  std::string text = "<gpx><trk><trkseg>\n";
  for (std::size_t i = 0; i < count; ++i) {
    char point[160];
    std::snprintf(point, sizeof point, "<trkpt lat=\"%.8f\" lon=\"120\">", 30.0 + i * step_m / 111194.93);
    text += point;
    if (ele) text += "<ele>" + std::to_string(*ele) + "</ele>";
    text += "</trkpt>\n";
  }
  return text + "</trkseg></trk></gpx>";
}

routes::Route build(std::string_view text, std::optional<std::string> file_name = std::nullopt) {
  auto route = build_gpx_route(text, file_name, 1765500000000, 0x0a1f);
  EXPECT_TRUE(route.has_value());
  return route.value_or(routes::Route{});
}

TEST(GpxAttr, FindsQuotedNumbersOnlyAtWordStarts) {
  struct Case {
    const char* tag;
    std::optional<double> lat;
  };
  const Case cases[] = {
      {R"( lat="45.5" lon="7")", 45.5},
      {R"( lat='45.5')", 45.5},
      {R"( xlat="1" lat="2")", 2.0},            // an attribute merely ending in lat is ignored
      {R"( lat = "2")", std::nullopt},          // no blanks around "="
      {R"( lat=2)", std::nullopt},              // unquoted
      {R"( lat="abc" lat="3")", std::nullopt},  // a bad value ends the search
      {R"( lat="  +12.5e1 ")", 125.0},
      {R"( lat="12)", std::nullopt},  // no closing quote
      {"\tlat=\"-3\"", -3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(xml_attr_f64(c.tag, "lat"), c.lat);
  }
  EXPECT_TRUE(std::isinf(*xml_attr_f64(R"( lat="inf")", "lat")));
  EXPECT_TRUE(std::isinf(*xml_attr_f64(R"( lat="1e999")", "lat")));
  EXPECT_EQ(xml_attr_f64(R"( lat="1e-999")", "lat"), 0.0);
}

TEST(GpxElementText, UnwrapsCdataDecodesOnceAndSkipsEmptyElements) {
  EXPECT_EQ(xml_element_text("<name>  <![CDATA[ Col &amp; Pass ]]>  </name>", "name"), "Col & Pass");
  EXPECT_EQ(xml_element_text("<name> </name><trk><name>Ride</name></trk>", "name"), "Ride");
  EXPECT_EQ(xml_element_text("<name>a &amp;lt; b &#38; &quot;c&apos;</name>", "name"), "a &lt; b &#38; \"c'");
  EXPECT_EQ(xml_element_text("<names>x</names><name/><name>y</name>", "name"), "y");
  EXPECT_EQ(xml_element_text("<name>unclosed", "name"), std::nullopt);
  EXPECT_EQ(xml_element_text("<name lang=\"en\">Tour</name>", "name"), "Tour");
}

TEST(GpxTrack, SkipsBadPointsAndKeepsOnlyPlausibleElevations) {
  const std::string text =
      "<trkpt lat='10' lon='20'/>"                          // self-closing, single quotes
      "<trkpt lat=\"95\" lon=\"1\"></trkpt>"                // latitude out of range
      "<trkpt lat=\"1\" lon=\"east\"></trkpt>"              // longitude not a number
      "<trkpt lat=\"1\"></trkpt>"                           // no longitude
      "<trkpt lat=\"1\" lon=\"2\"><ele>9500</ele></trkpt>"  // elevation out of range
      "<trkpt lat=\"3\" lon=\"4\"><ele>high</ele></trkpt>"  // elevation not a number
      "<trkpt lat=\"5\" lon=\"6\"><ele> 12.5 </ele></trkpt>"
      "<trkpts lat=\"7\" lon=\"8\"></trkpts>";  // another element
  const auto points = parse_gpx_track(text, "trkpt");
  const std::vector<GpxPoint> expected = {
      {10.0, 20.0, std::nullopt}, {1.0, 2.0, std::nullopt}, {3.0, 4.0, std::nullopt}, {5.0, 6.0, 12.5}};
  EXPECT_EQ(points, expected);
}

TEST(GpxTrack, UnclosedPointsHaveNoElevation) {
  const auto points = parse_gpx_track(
      "<trkpt lat=\"1\" lon=\"2\"><ele>5</ele><trkpt lat=\"3\" lon=\"4\"><ele>6</ele>", "trkpt");
  const std::vector<GpxPoint> expected = {{1.0, 2.0, std::nullopt}, {3.0, 4.0, std::nullopt}};
  EXPECT_EQ(points, expected);
  // Matching is by plain search: an unclosed point reaches the next end tag and
  // takes the elevation inside it; the point it swallowed is not read.
  const auto mixed =
      parse_gpx_track("<trkpt lat=\"1\" lon=\"2\"><trkpt lat=\"3\" lon=\"4\"><ele>6</ele></trkpt>", "trkpt");
  const std::vector<GpxPoint> mixed_expected = {{1.0, 2.0, 6.0}};
  EXPECT_EQ(mixed, mixed_expected);
}

TEST(GpxImport, FallsBackToRoutePointsWhenTheTrackHasFewerThanTwo) {
  const std::string text =
      "<gpx><trk><trkseg><trkpt lat=\"30\" lon=\"120\"/></trkseg></trk><rte>"
      "<rtept lat=\"30.000\" lon=\"120\"/><rtept lat=\"30.001\" lon=\"120\"/><rtept lat=\"30.002\" "
      "lon=\"120\"/>"
      "</rte></gpx>";
  const auto route = build(text);
  ASSERT_EQ(route.track.size(), 3u);
  EXPECT_EQ(route.track[2].lat, 30.002);
  EXPECT_EQ(route.id, "gpx-1765500000000-0a1f");
  EXPECT_EQ(route.name, fallback_route_name);
  EXPECT_EQ(route.extra.at("source"), "local-gpx");
  EXPECT_EQ(route.extra.at("region"), "本地 GPX");
  EXPECT_EQ(route.extra.at("order"), 1);
}

TEST(GpxImport, RefusesEmptyPointlessAndShortFiles) {
  EXPECT_EQ(build_gpx_route(" \n\t", std::nullopt, 0, 0).error(), GpxImportError::empty_text);
  EXPECT_EQ(build_gpx_route("<gpx><trkpt lat=\"1\" lon=\"1\"/></gpx>", std::nullopt, 0, 0).error(),
            GpxImportError::no_track_points);
  // 41 points 1 m apart: 40 m in all.
  EXPECT_EQ(build_gpx_route(track_text(41, 1.0), std::nullopt, 0, 0).error(), GpxImportError::too_short);
  // Two points 0.3 m apart collapse into one.
  EXPECT_EQ(build_gpx_route(track_text(2, 0.3), std::nullopt, 0, 0).error(), GpxImportError::too_short);
}

TEST(GpxImport, DropsPointsWithinHalfAMetreOfTheLastKeptOne) {
  const std::string text =
      "<trkpt lat=\"30\" lon=\"120\"/><trkpt lat=\"30.0000027\" lon=\"120\"/>"  // 0.3 m
      "<trkpt lat=\"30.001\" lon=\"120\"/>";
  const auto route = build(text);
  ASSERT_EQ(route.track.size(), 2u);
  EXPECT_NEAR(route.distance_km, 0.1112, 1e-9);
  EXPECT_EQ(route.distance_km, route.track.back().km);
}

TEST(GpxImport, ThinsToExactlyOneThousandPointsKeepingBothEnds) {
  const auto route = build(track_text(2500, 10.0));
  ASSERT_EQ(route.track.size(), 1000u);
  ASSERT_EQ(route.elevation_profile.size(), 1000u);
  EXPECT_EQ(route.track.front().km, 0.0);
  EXPECT_EQ(route.track.front().lat, 30.0);
  // The last kept point (index 2499) is the last one, 24.99 km along.
  EXPECT_NEAR(route.track.back().km, 24.99, 0.001);
  EXPECT_EQ(route.distance_km, route.track.back().km);
  // Point j is kept point ⌊j × 2499 ÷ 999⌋: point 1 is kept point 2.
  EXPECT_NEAR(route.track[1].km, 0.02, 0.0001);
}

TEST(GpxImport, ElevationsDefaultFillAndSmooth) {
  // Without any elevation everything is 0.
  const auto flat = build(track_text(20, 10.0));
  EXPECT_EQ(flat.climb_m, 0.0);
  EXPECT_EQ(flat.finish_elevation_m, 0.0);
  for (const auto& p : flat.elevation_profile) EXPECT_EQ(p.m, 0.0);

  // Elevation only on the third point: the first two take it as well.
  const std::string text =
      "<trkpt lat=\"30\" lon=\"120\"/><trkpt lat=\"30.001\" lon=\"120\"/>"
      "<trkpt lat=\"30.002\" lon=\"120\"><ele>120</ele></trkpt><trkpt lat=\"30.003\" lon=\"120\"/>";
  const auto filled = build(text);
  for (const auto& p : filled.elevation_profile) EXPECT_EQ(p.m, 120.0);

  // Two points keep their raw elevations, unrounded.
  const std::string two =
      "<trkpt lat=\"30\" lon=\"120\"><ele>10.04</ele></trkpt><trkpt lat=\"30.001\" "
      "lon=\"120\"><ele>13.06</ele></trkpt>";
  const auto pair = build(two);
  EXPECT_EQ(pair.elevation_profile[0].m, 10.04);
  EXPECT_EQ(pair.finish_elevation_m, 13.06);
  EXPECT_NEAR(pair.climb_m, 3.0, 1e-9);
}

TEST(GpxImport, SmoothingWeighsNeighboursWithinReach) {
  // Three points 100 m apart, elevations 0, 30, 0: each point sees its
  // neighbours at 2 σ with weight e^-2.
  const std::string text =
      "<trkpt lat=\"30\" lon=\"120\"><ele>0</ele></trkpt>"
      "<trkpt lat=\"30.00089932\" lon=\"120\"><ele>30</ele></trkpt>"
      "<trkpt lat=\"30.00179864\" lon=\"120\"><ele>0</ele></trkpt>";
  const auto route = build(text);
  ASSERT_EQ(route.elevation_profile.size(), 3u);
  const double w = std::exp(-2.0);
  EXPECT_NEAR(route.elevation_profile[0].m, std::floor(30 * w / (1 + w) * 10 + 0.5) / 10, 1e-9);
  EXPECT_NEAR(route.elevation_profile[1].m, std::floor(30 / (1 + 2 * w) * 10 + 0.5) / 10, 1e-9);
  EXPECT_EQ(route.climb_m, route.elevation_profile[1].m - route.elevation_profile[0].m);
}

TEST(GpxImport, ClimbCountsRisesPastTheHysteresis) {
  // Points 1 km apart so no smoothing mixes them: 100, 101, 102, 101, 103.5.
  std::string text;
  const double elevations[] = {100, 101, 102, 101, 103.5};
  for (int i = 0; i < 5; ++i) {
    text += "<trkpt lat=\"" + std::to_string(30.0 + i * 0.009) + "\" lon=\"120\"><ele>" +
            std::to_string(elevations[i]) + "</ele></trkpt>";
  }
  const auto route = build(text);
  // 100 → 102 (+2), down 1 stays, 102 → 103.5 (+1.5).
  EXPECT_EQ(route.climb_m, 3.5);
  EXPECT_EQ(route.finish_elevation_m, 103.5);
}

TEST(GpxImport, NamesFromTheFileTheUploadOrTheFallback) {
  const std::string points = "<trkpt lat=\"30\" lon=\"120\"/><trkpt lat=\"30.001\" lon=\"120\"/>";
  EXPECT_EQ(build("<gpx><metadata><name> <![CDATA[ Col &amp; Pass ]]> </name></metadata>" + points).name,
            "Col & Pass");
  EXPECT_EQ(build(points, "Morning Loop.gpx").name, "Morning Loop");
  EXPECT_EQ(build(points, "dir/.gpx").name, ".gpx");
  EXPECT_EQ(build(points, "   .").name, fallback_route_name);  // a stem of blanks names nothing
}

TEST(GpxImport, SanitizesNames) {
  EXPECT_EQ(sanitize_route_name("A\tB\x7f"
                                "C\xC2\x85"
                                "D  "),
            "ABCD");
  EXPECT_EQ(sanitize_route_name(std::string(100, 'x')), std::string(80, 'x'));
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "山";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "山";
  EXPECT_EQ(sanitize_route_name(wide), expected);
  EXPECT_EQ(sanitize_route_name("\u3000 Ride \u3000"), "Ride");
}

}  // namespace
}  // namespace torvi::gpx
