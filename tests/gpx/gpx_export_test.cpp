/*
 * Builds small rides in memory, or reads one from a fixture, passes them with a route to
 * `build_ride_gpx` and searches the text it returns. The made-up positions lie on a straight
 * meridian course where latitude is km / 100, so a point in the text can be traced back to its
 * route kilometre. Where two passes of a ride compete, the number of points, the start time or a
 * comparison with one pass alone shows which was written. The last two tests leave rides aside and
 * check number formatting and XML escaping on their own.
 */
#include "app/gpx/gpx_export.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <regex>

#include <fmt/format.h>

#include "app/recorder/ride_csv.hpp"
#include "app/routes/ride_physics.hpp"
#include "app/support/files.hpp"
#include "app/support/number_text.hpp"
#include "app/support/time_text.hpp"
#include "tests/gpx/gpx_test_support.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::gpx {
namespace {

using recorder::RideRow;
using testing::fixture_route;
using testing::straight_route;

const std::filesystem::path fixtures = TORVI_SOURCE_DIR "/tests/gpx/fixtures";

// A failed read is only recorded here, because ASSERT cannot be used in a function that returns a
// value. The empty rows then give no document, and the caller's own ASSERT ends the test.
std::vector<RideRow> fixture_rows() {
  auto csv = recorder::read_ride_csv(fixtures / "ride.csv", "fixture");
  EXPECT_TRUE(csv.has_value());
  return csv ? csv->rows : std::vector<RideRow>{};
}

// The search resumes one character after the last hit, so overlapping matches would count
// separately; the tags counted here cannot overlap themselves.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Latitude, longitude and elevation follow `straight_route`: 4.9 km becomes latitude 0.049 at 50
// m. Without `total_km` the row has only its route position to show that a new pass began.
RideRow positioned(std::int64_t ms, double route_km, std::optional<double> total_km = std::nullopt) {
  RideRow row;
  row.timestamp_ms = ms;
  row.power_w = 200.0;
  row.route_km = route_km;
  row.total_distance_km = total_km;
  row.route_lat = route_km / 100.0;
  row.route_lon = 10.0;
  row.route_elev_m = 50.0;
  return row;
}

TEST(GpxExport, fixture_ride_has_the_exact_line_layout) {
  const auto gpx =
      build_ride_gpx(fixture_rows(), fixture_route(), "session-session-2025-03-01_08-00-00", 75.0);
  ASSERT_TRUE(gpx.has_value());
  const auto expected = read_file(fixtures / "expected_ride.gpx");
  ASSERT_TRUE(expected.has_value());
  // Compared byte for byte, so an intended change of layout or rounding needs the expected file
  // changed with it.
  EXPECT_EQ(*gpx, *expected);
}

TEST(GpxExport, passes_the_gpx_schema_once_the_power_element_is_taken_out) {
  const auto gpx = build_ride_gpx(fixture_rows(), fixture_route(), "session-2025-03-01_08-00-00", 75.0);
  ASSERT_TRUE(gpx.has_value());
  // Without a power element the replacement below would remove nothing and the test would no
  // longer show what it claims.
  ASSERT_NE(gpx->find("<power>"), std::string::npos);
  const std::string stripped = std::regex_replace(*gpx, std::regex("<power>[^<]*</power>"), "");
  TempDir dir;
  const auto path = dir.path() / "ride.gpx";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(path, std::ios::binary) << stripped;
  const ProgramResult result = run_program(
      "/usr/bin/xmllint", {"--noout", "--nonet", "--schema", (fixtures / "gpx-1.1.xsd").string(), path});
  EXPECT_EQ(result.status, 0) << result.err;
  // xmllint writes its verdict to stderr on success too, so the text is checked as well as the
  // exit status.
  EXPECT_NE(result.err.find("validates"), std::string::npos) << result.err;
}

TEST(GpxExport, nothing_to_write_gives_no_document) {
  RideRow idle;
  idle.timestamp_ms = 1000;
  idle.power_w = 0.0;
  idle.cadence_rpm = 0.0;
  // With no power and no cadence, 0.99 km/h is still too slow for the row to count as riding.
  idle.speed_kmh = 0.99;
  EXPECT_FALSE(build_ride_gpx({}, fixture_route(), "session-x", 75.0));
  EXPECT_FALSE(build_ride_gpx(std::vector<RideRow>{idle, idle}, fixture_route(), "session-x", 75.0));

  // An active row without a position of its own has to be placed on the route, so an empty track
  // leaves nothing to write.
  routes::Route no_track = fixture_route();
  no_track.track.clear();
  RideRow pedalling;
  pedalling.timestamp_ms = 1000;
  pedalling.power_w = 200.0;
  EXPECT_FALSE(build_ride_gpx(std::vector<RideRow>{pedalling}, no_track, "session-x", 75.0));
}

TEST(GpxExport, a_backwards_route_position_starts_a_new_pass) {
  const routes::Route route = straight_route(6.0);
  std::vector<RideRow> rows;
  std::int64_t t = 1740787200000;
  for (double km : {4.9, 5.0, 5.1, 5.2}) rows.push_back(positioned(t += 1000, km));
  // `t` now holds the time of the first pass's last row, so the second pass begins one second
  // later. The metadata must carry this time, not the start of the ride.
  const std::int64_t second_pass_start = t + 1000;
  // Each call copies the first pass and counts on from `t`, so the calls do not affect each other.
  // `t` is captured by reference: call this before the loop over `laps` moves it on. `value()`
  // throws when there is no document, which fails the test.
  auto second_pass = [&](std::vector<double> kms) {
    std::vector<RideRow> all = rows;
    std::int64_t s = t;
    for (double km : kms) all.push_back(positioned(s += 1000, km));
    return build_ride_gpx(all, route, "session-x", 75.0).value();
  };
  // A second pass of 0.1 km is written, one of 0.03 km loses to the longer first.
  const std::string long_second = second_pass({0.0, 0.05, 0.1});
  // The first pass covers 0.3 km in four rows and the second 0.1 km in three, so three points mean
  // the later pass won although it is shorter.
  EXPECT_EQ(count(long_second, "<trkpt "), 3u);
  EXPECT_NE(long_second.find("<metadata><name>Straight骑行 x</name><time>" +
                             recorder::format_utc_rfc3339_ms(second_pass_start)),
            std::string::npos);
  const std::string short_second = second_pass({0.0, 0.03});
  EXPECT_EQ(count(short_second, "<trkpt "), 4u);
  EXPECT_NE(short_second.find("lat=\"0.049000\""), std::string::npos);

  // Rows with a total distance never split, whatever their route position does.
  std::vector<RideRow> laps;
  // The route position drops from 5.2 to 0.0 km while the total keeps rising by 0.1 km a row, so
  // all four rows stay in one pass.
  double total = 0.0;
  for (double km : {5.1, 5.2, 0.0, 0.1}) laps.push_back(positioned(t += 1000, km, total += 0.1));
  EXPECT_EQ(count(build_ride_gpx(laps, route, "session-x", 75.0).value(), "<trkpt "), 4u);
}

// A ride with more points than a GPX keeps from its first read is written
// from its rows read again: the same text as its chosen pass alone gives,
// whether that is the first pass (the last one stands still) or the last.
TEST(GpxExport, a_ride_longer_than_the_points_kept_is_written_from_its_rows_read_again) {
  const routes::Route route = straight_route(40.0);
  // Together the passes exceed the limit by about 2000 points. Both have the same number of rows,
  // so the point count cannot tell them apart; the comparison with `alone` does.
  const std::size_t first_rows = max_kept_gpx_points / 2 + 1000;
  const std::size_t last_rows = max_kept_gpx_points / 2 + 1000;
  struct Case {
    const char* name;
    double last_pass_km_per_row;  // 0: the last pass stands still and loses to the first
    bool first_chosen;
  };
  for (const Case c : {Case{"the first pass", 0.0, true}, Case{"the last pass", 0.0005, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<RideRow> first, last;
    std::int64_t t = 1740787200000;
    // This pass climbs from 5.0 km by half a metre a row, and the next starts at 1.0 km. That drop
    // is what splits the ride in two.
    for (std::size_t i = 0; i < first_rows; ++i) first.push_back(positioned(t += 1000, 5.0 + 0.0005 * i));
    for (std::size_t i = 0; i < last_rows; ++i)
      last.push_back(positioned(t += 1000, 1.0 + c.last_pass_km_per_row * i));
    std::vector<RideRow> all = first;
    all.insert(all.end(), last.begin(), last.end());
    ASSERT_GT(all.size(), max_kept_gpx_points);
    const auto whole = build_ride_gpx(all, route, "session-x", 75.0);
    const auto alone = build_ride_gpx(c.first_chosen ? first : last, route, "session-x", 75.0);
    ASSERT_TRUE(whole && alone);
    EXPECT_EQ(count(*whole, "<trkpt "), c.first_chosen ? first_rows : last_rows);
    // EXPECT_TRUE keeps a failure from printing two documents of more than a thousand points each.
    EXPECT_TRUE(*whole == *alone);
  }
}

TEST(GpxExport, rows_without_position_ride_the_route_virtually) {
  const routes::Route route = straight_route(2.0);
  RideRow a;
  a.timestamp_ms = 1740787200000;
  a.power_w = 200.0;
  RideRow b = a;
  b.timestamp_ms = *a.timestamp_ms + 30000;  // counts as 5 s of riding at most
  RideRow c = b;
  c.timestamp_ms = *b.timestamp_ms + 1000;
  c.route_lat = 95.0;  // out of range: ridden virtually too
  c.route_lon = 10.0;
  c.route_elev_m = 999.0;
  const double speed = routes::speed_for_power(200.0, 0.0, 75.0);
  // Above 20 km/h one second covers more than 5.5 m, about 0.000055 degrees on this course, so the
  // three positions differ at six decimals.
  ASSERT_GT(speed, 20.0);
  const auto gpx = build_ride_gpx(std::vector<RideRow>{a, b, c}, route, "session-x", 75.0).value();
  // Riding time adds up row by row: 1 s for the first, which has no predecessor, 5 s for the
  // capped 30 s step, then 1 s more.
  for (double seconds : {1.0, 6.0, 7.0}) {
    const double km = seconds * speed / 3600.0;
    const std::string lat = fmt::format("lat=\"{:.6f}\"", round_half_up(km / 100.0, 1e6));
    EXPECT_NE(gpx.find(lat), std::string::npos) << lat << "\n" << gpx;
  }
  // The 999 m of `c` is dropped along with its bad latitude, so all three points take the route's
  // 50 m.
  EXPECT_EQ(count(gpx, "<ele>50.0</ele>"), 3u);
  // The cap limits only the distance ridden; the real 30 s between `a` and `b` still breaks the
  // segment.
  EXPECT_EQ(count(gpx, "<trkseg>"), 2u) << "30 s gap";
}

TEST(GpxExport, own_position_without_elevation_looks_it_up_at_route_km_or_the_cursor) {
  routes::Route route = fixture_route();
  RideRow row;
  row.timestamp_ms = 1740787200000;
  row.power_w = 100.0;
  row.route_lat = 30.0;
  row.route_lon = 120.0;
  row.route_km = 1.25;
  auto gpx = build_ride_gpx(std::vector<RideRow>{row}, route, "session-x", 75.0).value();
  // 1.25 km is halfway between the profile points at 1.0 km (100 m) and 1.5 km (110 m), which
  // gives 105 m.
  EXPECT_NE(gpx.find("<ele>105.0</ele>"), std::string::npos);
  row.route_km.reset();
  gpx = build_ride_gpx(std::vector<RideRow>{row}, route, "session-x", 75.0).value();
  EXPECT_NE(gpx.find("<ele>100.0</ele>"), std::string::npos) << "cursor still at 0";
}

TEST(GpxExport, rows_without_timestamps_end_one_second_apart_before_now) {
  RideRow row;
  row.power_w = 150.0;
  row.route_lat = 1.0;
  row.route_lon = 2.0;
  // The clock is read on both sides of the call, so whatever moment the builder takes as now lies
  // between the two.
  const std::int64_t before = now_unix_ms();
  const auto gpx = build_ride_gpx(std::vector<RideRow>{row, row}, fixture_route(), "session-x", 75.0).value();
  const std::int64_t after = now_unix_ms();
  // Only a time element that ends its line matches; one is expected for each row.
  const std::regex time_element("<time>([^<]+)</time>\n");
  std::vector<std::string> times;
  for (auto it = std::sregex_iterator(gpx.begin(), gpx.end(), time_element); it != std::sregex_iterator();
       ++it) {
    times.push_back((*it)[1]);
  }
  ASSERT_EQ(times.size(), 2u);
  // With two rows the first lies 2 s before now and the second 1 s. The bounds are compared as
  // text, which follows time order because the format runs from year down to milliseconds.
  const std::string first_low = recorder::format_utc_rfc3339_ms(before - 2000);
  const std::string first_high = recorder::format_utc_rfc3339_ms(after - 2000);
  EXPECT_GE(times[0], first_low);
  EXPECT_LE(times[0], first_high);
  EXPECT_GE(times[1], recorder::format_utc_rfc3339_ms(before - 1000));
  EXPECT_LE(times[1], recorder::format_utc_rfc3339_ms(after - 1000));
}

// The quick path must never differ from the standard conversion: values on
// and next to halves of the last digit, signed zeros, tiny negatives, the edge
// of the quick path's range, values it leaves alone, and many of each kind
// the GPX writes (coordinates at 6 digits, elevations at 1).
TEST(GpxExport, fixed_text_matches_the_standard_conversion) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals it
  // still fits into 400 characters.
  const auto standard = [](double value, int decimals) {
    std::array<char, 400> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed, decimals);
    return std::string(buffer.data(), end.ptr);
  };
  // The text must be flushed out of `TextOut` before it is read.
  const auto quick = [](double value, int decimals) {
    std::string text;
    TextOut out(text);
    append_fixed_text(out, value, decimals);
    out.flush();
    return text;
  };
  std::vector<std::pair<double, int>> cases;
  // Decimal halves are often not halves in binary: 0.15 is stored slightly below its written value
  // and gives 0.1 at one digit, while 2.5 is an exact tie at none.
  for (const double value : {0.0,
                             -0.0,
                             1e-9,
                             -1e-9,
                             0.5,
                             -0.5,
                             2.5,
                             0.0000005,
                             -0.0000005,
                             0.0000015,
                             30.0000005,
                             120.1234565,
                             0.05,
                             0.15,
                             0.25,
                             0.35,
                             99.95,
                             -3.45,
                             999999999.5,
                             999.9999995,
                             1e9 / 1e6,
                             1e9,
                             1e9 + 0.5,
                             5e9,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
    for (int decimals = 0; decimals <= 6; ++decimals) cases.emplace_back(value, decimals);
  }
  // The fixed seed repeats the same values on every run, so a difference can be reproduced.
  std::mt19937_64 random(20261213);
  std::uniform_real_distribution<double> coordinate(-180.0, 180.0);
  std::uniform_real_distribution<double> elevation(-500.0, 9000.0);
  std::uniform_int_distribution<std::int64_t> micro_degrees(-180'000'000, 180'000'000);
  for (int i = 0; i < 100'000; ++i) {
    cases.emplace_back(coordinate(random), 6);
    cases.emplace_back(elevation(random), 1);
    // Halves of the last digit as a reader of decimal text would give them.
    cases.emplace_back((static_cast<double>(micro_degrees(random)) + 0.5) / 1e6, 6);
    // The nearest double towards zero from such a half, where rounding must already go the other
    // way if the half itself was exact.
    cases.emplace_back(std::nextafter((static_cast<double>(micro_degrees(random)) + 0.5) / 1e6, 0.0), 6);
    // The integer division leaves whole numbers up to 180,000 either side of zero; 1234 becomes
    // 123.45, a half at one decimal.
    cases.emplace_back((static_cast<double>(micro_degrees(random) / 1000) + 0.5) / 10.0, 1);
  }
  std::size_t differences = 0;
  for (const auto& [value, decimals] : cases) {
    // `differences` rises only on a mismatch, and just the first five are printed, so a broken
    // conversion does not flood the log while the total stays exact.
    if (quick(value, decimals) != standard(value, decimals) && ++differences <= 5) {
      ADD_FAILURE() << fmt::format("{:.17g} at {}: {} instead of {}", value, decimals, quick(value, decimals),
                                   standard(value, decimals));
    }
  }
  EXPECT_EQ(differences, 0u);
}

TEST(GpxExport, escape_drops_control_characters_and_keeps_the_apostrophe) {
  // Only \x01 disappears: tab, line feed, carriage return and \x7f are characters XML 1.0 allows.
  EXPECT_EQ(escape_xml_text("a<b>&\"c'\x01\t\n\r\x7f"), "a&lt;b&gt;&amp;&quot;c'\t\n\r\x7f");
}

}  // namespace
}  // namespace torvi::gpx
