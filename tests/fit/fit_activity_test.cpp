/*
 * Checks that recorded ride rows become a valid FIT activity, and checks the parts it is built
 * from. The larger tests write a whole file with write_fit_activity and have the official SDK
 * decode it through a node program, so they compare what another reader sees and not the writer's
 * own view. The smaller ones call the summary, the lap splitter, the field conversions, the
 * checksum and the definition writer directly. Rows come from a fixture or are built by hand, one
 * second apart where time matters.
 */
#include "app/fit/fit_activity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/recorder/ride_csv.hpp"
#include "tests/gpx/gpx_test_support.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::fit {
namespace {

using gpx::testing::fixture_route;
using gpx::testing::straight_route;
using recorder::RideRow;

// FIT counts seconds from 1989-12-31T00:00:00Z, which is 631065600 in Unix seconds: 1740787200 -
// 631065600 = 1109721600.
constexpr std::int64_t t0 = 1740787200000;    // 2025-03-01T00:00:00Z
constexpr std::uint32_t t0_fit = 1109721600;  // the same in FIT seconds

// Decodes a FIT file with the official SDK (tests/node) and returns its report.
nlohmann::json decode_with_sdk(std::string_view bytes) {
  TempDir dir;
  const auto path = dir.path() / "ride.fit";
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before node opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string node_dir = TORVI_SOURCE_DIR "/tests/node";
  if (!std::filesystem::exists(node_dir + "/node_modules/@garmin/fitsdk")) {
    ADD_FAILURE() << "run scripts/install-deps.sh (npm ci in tests/node) first";
    return {};
  }
  const ProgramResult result =
      run_program("/usr/bin/env", {"node", node_dir + "/decode_fit.mjs", path.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  // With exceptions off, output that is not JSON comes back as a discarded value, and the next
  // check can show what the program printed.
  auto report = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << result.out << result.err;
  EXPECT_EQ(report.value("isFit", false), true);
  EXPECT_EQ(report.value("integrity", false), true);
  EXPECT_EQ(report["errors"], nlohmann::json::array());
  return report;
}

std::vector<RideRow> fixture_rows() {
  auto csv = recorder::read_ride_csv(TORVI_SOURCE_DIR "/tests/fit/fixtures/ride.csv", "fixture");
  EXPECT_TRUE(csv.has_value());
  // A fixture that cannot be read is recorded as a failure and gives no rows.
  return csv ? csv->rows : std::vector<RideRow>{};
}

TEST(FitActivity, fixture_ride_decodes_with_the_official_sdk) {
  const auto bytes = write_fit_activity(fixture_rows(), fixture_route(), "session-2025-03-01_08-00-00", 75.0);
  ASSERT_TRUE(bytes.has_value());
  const nlohmann::json report = decode_with_sdk(*bytes);
  const nlohmann::json& m = report["messages"];

  ASSERT_EQ(m["fileIdMesgs"].size(), 1u);
  const auto& file_id = m["fileIdMesgs"][0];
  EXPECT_EQ(file_id["type"], 4);
  EXPECT_EQ(file_id["manufacturer"], 255);
  EXPECT_EQ(file_id["product"], 1);
  EXPECT_EQ(file_id["serialNumber"], fit_serial_number("session-2025-03-01_08-00-00"));
  EXPECT_EQ(file_id["timeCreated"], t0_fit);

  ASSERT_EQ(m["eventMesgs"].size(), 2u);
  EXPECT_EQ(m["eventMesgs"][0]["eventType"], 0);
  EXPECT_EQ(m["eventMesgs"][1]["eventType"], 4);
  EXPECT_EQ(m["eventMesgs"][1]["timestamp"], t0_fit + 5);

  const auto& records = m["recordMesgs"];
  ASSERT_EQ(records.size(), 6u) << "every timestamped row, stopped seconds too";
  EXPECT_EQ(records[0]["timestamp"], t0_fit);
  // Degrees are scaled by 2^31 / 180: 30 gives 357913941.3 and 120 gives 1431655765.3, both kept
  // as whole numbers.
  EXPECT_EQ(records[0]["positionLat"], 357913941);  // 30° in semicircles
  EXPECT_EQ(records[0]["positionLong"], 1431655765);
  EXPECT_EQ(records[0]["altitude"], 3000);  // (100 + 500) × 5
  EXPECT_EQ(records[0]["power"], 200);
  EXPECT_EQ(records[0]["heartRate"], 120);
  EXPECT_EQ(records[0]["cadence"], 85);
  EXPECT_EQ(records[0]["leftRightBalance"], 0xB4);  // right 52 % with the right flag
  // Speed is in millimetres a second, so 8333 is 30 km/h. Distance is in centimetres, so the 1000
  // of the next record is 10 m.
  EXPECT_EQ(records[0]["speed"], 8333);
  EXPECT_EQ(records[0]["distance"], 0);
  EXPECT_EQ(records[1]["leftRightBalance"], 0x80 | 53);
  EXPECT_EQ(records[1]["distance"], 1000);
  EXPECT_FALSE(records[2].contains("heartRate")) << "0 bpm is invalid";
  EXPECT_FALSE(records[2].contains("cadence"));
  EXPECT_TRUE(records[2].contains("positionLat")) << "ridden virtually on the track";
  EXPECT_FALSE(records[3].contains("power"));
  EXPECT_FALSE(records[4].contains("leftRightBalance")) << "a right share of -20 % is out of range";

  const auto& laps = m["lapMesgs"];
  ASSERT_EQ(laps.size(), 3u) << "one lap per workout stage";
  EXPECT_EQ(laps[0]["startTime"], t0_fit);
  EXPECT_EQ(laps[0]["totalTimerTime"], 2000);
  EXPECT_EQ(laps[0]["avgPower"], 205);
  EXPECT_EQ(laps[0]["maxHeartRate"], 121);
  // Times are in milliseconds. Each lap holds two rows of one second, and the last row counts as a
  // full second as well, so the laps add up to the session's 6000 although its first and last rows
  // are only 5 s apart.
  EXPECT_EQ(laps[1]["totalTimerTime"], 2000);
  EXPECT_EQ(laps[2]["totalTimerTime"], 2000);
  EXPECT_EQ(laps[2]["startTime"], t0_fit + 4);

  ASSERT_EQ(m["sessionMesgs"].size(), 1u);
  const auto& session = m["sessionMesgs"][0];
  EXPECT_EQ(session["sport"], 2);
  EXPECT_EQ(session["subSport"], 6);
  EXPECT_EQ(session["numLaps"], 3);
  EXPECT_EQ(session["firstLapIndex"], 0);
  EXPECT_EQ(session["totalElapsedTime"], 6000);
  EXPECT_EQ(session["maxPower"], 250);
  EXPECT_EQ(session["avgPower"], 220);
  // 880 is 220 × 4, so work and mean power cover four of the six seconds, not the whole elapsed
  // time.
  EXPECT_EQ(session["totalWork"], 880);
  EXPECT_EQ(session["maxHeartRate"], 140);

  ASSERT_EQ(m["activityMesgs"].size(), 1u);
  EXPECT_EQ(m["activityMesgs"][0]["numSessions"], 1);
  EXPECT_EQ(m["activityMesgs"][0]["totalTimerTime"], 6000);
  EXPECT_EQ(m["activityMesgs"][0]["timestamp"], t0_fit + 5);
}

TEST(FitActivity, no_timestamp_no_file_and_one_row_a_complete_file) {
  RideRow row;
  row.power_w = 100.0;
  // Without a single timestamp there is no time to place a record at, so no file is made, even
  // though the rows have power.
  EXPECT_FALSE(write_fit_activity(std::vector<RideRow>{row, row}, fixture_route(), "session-x", 75.0));

  row.timestamp_ms = t0;
  const auto bytes = write_fit_activity(std::vector<RideRow>{row}, fixture_route(), "session-x", 75.0);
  ASSERT_TRUE(bytes.has_value());
  const auto m = decode_with_sdk(*bytes)["messages"];
  ASSERT_EQ(m["recordMesgs"].size(), 1u);
  ASSERT_EQ(m["lapMesgs"].size(), 1u);
  // First and last row are the same here, and the row still counts as one second, so no lap has a
  // length of zero.
  EXPECT_EQ(m["lapMesgs"][0]["totalElapsedTime"], 1000);
  EXPECT_EQ(m["lapMesgs"][0]["totalTimerTime"], 1000);
  EXPECT_EQ(m["lapMesgs"][0]["totalDistance"], 0);
  EXPECT_EQ(m["sessionMesgs"].size(), 1u);
}

TEST(FitActivity, rows_with_speed_but_no_position_advance_1000_cm_a_second) {
  std::vector<RideRow> rows(4);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].timestamp_ms = t0 + static_cast<std::int64_t>(i) * 1000;
    // 36 km/h is 10 m/s, which makes 1000 cm for each second between rows and a stored speed of
    // 10000 mm/s. The rows have neither position nor total distance, so speed is all the distance
    // can come from.
    rows[i].speed_kmh = 36.0;
    rows[i].cadence_rpm = 0.0;
    rows[i].power_w = 0.0;
    rows[i].heart_rate_bpm = i == 0 ? 250.0 : 0.0;
  }
  const auto bytes = write_fit_activity(rows, straight_route(5.0), "session-x", 75.0);
  ASSERT_TRUE(bytes.has_value());
  const auto m = decode_with_sdk(*bytes)["messages"];
  const auto& records = m["recordMesgs"];
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["distance"], 1000 * i) << i;
    EXPECT_EQ(records[i]["speed"], 10000);
    // Zero means different things by field: 0 W is a real value and is kept in records and
    // averages, while a cadence of 0 is left out.
    EXPECT_EQ(records[i]["power"], 0);
    EXPECT_FALSE(records[i].contains("cadence"));
  }
  // The 250 bpm of the first row is held down to 240.
  EXPECT_EQ(records[0]["heartRate"], 240);
  EXPECT_FALSE(m["lapMesgs"][0].contains("avgCadence"));
  EXPECT_EQ(m["lapMesgs"][0]["avgPower"], 0);
  EXPECT_EQ(m["lapMesgs"][0]["maxPower"], 0);
}

TEST(FitActivity, hostile_values_still_make_a_valid_file) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<RideRow> rows;
  // Converting a NaN or a too large double to an integer is undefined in C++, so each conversion
  // has to check its value first. The list puts every such kind of number through all the numeric
  // fields.
  const double values[] = {nan, inf, -inf, -1.0, 1e300, -1e300, 0.0};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    RideRow row;
    row.timestamp_ms =
        i == 3 ? std::numeric_limits<std::int64_t>::min() : t0 + static_cast<std::int64_t>(i) * 1000;
    const double v = values[i];
    row.power_w = v;
    row.heart_rate_bpm = v;
    row.cadence_rpm = v;
    row.speed_kmh = v;
    row.balance_left_pct = v;
    row.route_lat = v;
    row.route_lon = v;
    row.route_elev_m = v;
    row.total_distance_km = v;
    // The stage alternates between 0 and 1, so each row starts a lap and there are as many laps as
    // rows.
    row.workout_stage = std::to_string(i % 2);
    rows.push_back(row);
  }
  const auto bytes = write_fit_activity(rows, fixture_route(), "session-x", 75.0);
  ASSERT_TRUE(bytes.has_value());
  const auto m = decode_with_sdk(*bytes)["messages"];
  EXPECT_EQ(m["recordMesgs"].size(), std::size(values));
  EXPECT_EQ(m["lapMesgs"].size(), std::size(values));
}

gpx::TrackPoint point_of(const RideRow& row, double elevation = 0.0) {
  // The point keeps only the address of the row, so the row must outlive it, and a later change to
  // the row shows through the point.
  return gpx::TrackPoint{.timestamp_ms = row.timestamp_ms.value_or(0), .elevation_m = elevation, .row = &row};
}

TEST(FitSummary, ascent_counts_climbs_of_at_least_1_5_m) {
  const RideRow row;
  std::vector<gpx::TrackPoint> points;
  // The climbs are 100 to 102 and 100.4 to 103, so 2 + 2.6 = 4.6 m, expected as the whole number
  // 5. The first step of 1 m is too small alone and counts once 102 is reached.
  for (double m : {100.0, 101.0, 102.0, 100.4, 103.0}) points.push_back(point_of(row, m));
  EXPECT_EQ(summarize_fit_span(points).ascent_m, 5.0);
}

TEST(FitSummary, normalized_power_needs_30_values) {
  RideRow row;
  row.power_w = 200.0;
  std::vector<gpx::TrackPoint> points(29, point_of(row));
  EXPECT_FALSE(summarize_fit_span(points).normalized_power);
  points.push_back(point_of(row));
  EXPECT_EQ(summarize_fit_span(points).normalized_power, 200.0);
  // 30 s at 100 W then 30 s at 300 W: the 4th-power mean weights the hard part.
  RideRow hard = row;
  hard.power_w = 300.0;
  // The points made earlier share this row and change with it, which does no harm as they have
  // already been summarized.
  row.power_w = 100.0;
  std::vector<gpx::TrackPoint> mixed(30, point_of(row));
  mixed.insert(mixed.end(), 30, point_of(hard));
  const auto np = summarize_fit_span(mixed).normalized_power;
  ASSERT_TRUE(np);
  // The plain mean of the two halves is exactly 200 W, so a result above it shows the weighting.
  EXPECT_GT(*np, 200.0);
  EXPECT_LT(*np, 300.0);
}

TEST(FitLaps, follow_the_workout_stage_text) {
  const auto stage_row = [](std::optional<std::string> stage) {
    RideRow row;
    row.workout_stage = std::move(stage);
    return row;
  };
  const std::vector<RideRow> rows = {stage_row("A"), stage_row("A"), stage_row("B"), stage_row({}),
                                     stage_row({})};
  const auto lap_starts = [](const std::vector<RideRow>& stages) {
    // The splitter remembers the stage of the row before, so each list needs a fresh one for its
    // first row to start a lap.
    FitLapSplitter laps;
    std::vector<bool> starts;
    for (const RideRow& row : stages) starts.push_back(laps.starts_lap(row));
    return starts;
  };
  // Losing the stage after B starts a lap too, but a second row without one does not. An absent
  // stage and an empty text count as the same, as the blank list shows.
  EXPECT_EQ(lap_starts(rows), (std::vector<bool>{true, false, true, true, false}));
  const std::vector<RideRow> blank = {stage_row({}), stage_row(""), stage_row({})};
  EXPECT_EQ(lap_starts(blank), (std::vector<bool>{true, false, false}));
}

TEST(FitFields, conversion_examples) {
  EXPECT_EQ(fit_serial_number(""), 2166136261u);
  // This is the 32-bit FNV offset basis, the hash before any byte is taken in.
  EXPECT_EQ(fit_semicircles(90.0), 1073741824);
  EXPECT_EQ(fit_semicircles(-180.0), -2147483647 - 1);
  // Values past the range stop at the largest integer, which is also what a missing position
  // gives.
  EXPECT_EQ(fit_semicircles(1000.0), 2147483647);
  EXPECT_EQ(fit_semicircles(std::nullopt), 2147483647);
  // FIT's zero is 631065600000 ms. One millisecond earlier gives 0 and not a wrapped huge number,
  // and 1500 ms later gives 1, as part seconds are dropped.
  EXPECT_EQ(fit_time(631065599999), 0u) << "before 1989-12-31";
  EXPECT_EQ(fit_time(-1), 0u);
  EXPECT_EQ(fit_time(631065601500), 1u);
  EXPECT_EQ(fit_time(t0), t0_fit);

  RideRow row;
  EXPECT_EQ(fit_balance_byte(row), 0xFF);
  row.balance_left_pct = 48.0;
  // The right share is 100 - 48 = 52, or 0x34, and the flag 0x80 makes it 0xB4. A right share of
  // its own goes before the left one, so 120 below is invalid although the left 48 is still set.
  EXPECT_EQ(fit_balance_byte(row), 0xB4);
  row.balance_right_pct = 120.0;
  EXPECT_EQ(fit_balance_byte(row), 0xFF);
  row.balance_right_pct = 100.0;
  EXPECT_EQ(fit_balance_byte(row), 0xE4);
}

TEST(FitFields, crc_of_a_known_header) {
  EXPECT_EQ(fit_crc16("123456789"), 0xBB3D);  // CRC-16/ARC check value
  // Taken in pieces of every length, continued from the CRC so far, it is the same.
  const std::string text = "The FIT file check, a byte at a time or four";
  const std::uint16_t whole = fit_crc16(text);
  // The splits include 0 and the full length, so an empty piece must leave the checksum as it was.
  for (std::size_t split = 0; split <= text.size(); ++split) {
    const std::string_view view(text);
    EXPECT_EQ(fit_crc16(view.substr(split), fit_crc16(view.substr(0, split))), whole) << split;
  }
}

TEST(FitFields, definition_message_layout) {
  std::string out;
  const FieldDefinition fields[] = {{253, 4, BaseType::uint32}, {3, 1, BaseType::uint8}};
  write_fit_definition(out, 2, 20, fields);
  // 0x42 is the definition flag 0x40 with local number 2, and \x14\0 is message 20 with its low
  // byte first. The length 12 is given because the text holds zero bytes, at which a plain literal
  // would be cut off.
  EXPECT_EQ(out, std::string("\x42\0\0\x14\0\x02\xFD\x04\x86\x03\x01\x02", 12));
}

}  // namespace
}  // namespace torvi::fit
