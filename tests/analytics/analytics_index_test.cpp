/*
 * Checks the cache of ride summaries, kept as one JSON file beside the ride CSVs. The fixture
 * writes made-up rides into a temporary directory, refreshes the index and compares the returned
 * rides with the text left on disk, which shows when entries are kept, recomputed or dropped.
 * Further tests hand texts straight to the index parser, and compare the summary from the reduced
 * row reader with the one from the full CSV reader on a damaged file.
 */
#include "app/analytics/analytics_index.hpp"
#include "app/analytics/summary_rows.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::analytics {
namespace {

// 2025-12-12 00:40:00 UTC in milliseconds. Generated rides start here whatever date their file
// name bears, so the rows alone cannot put them in order.
constexpr std::int64_t t0 = 1'765'500'000'000;

std::string ride_csv(std::size_t rows, double watts, std::string route_id = "jietaisi") {
  std::string text = recorder::ride_csv_file_head();
  recorder::RideCsvExtras extras;
  extras.route_id = std::move(route_id);
  for (std::size_t i = 0; i < rows; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = t0 + static_cast<std::int64_t>(i) * 1000;
    row.power_w = watts;
    // Stays just short of 0.3 km: with 60 rows the last one has 0.3 * 59 / 60 = 0.295.
    row.total_distance_km = 0.3 * static_cast<double>(i) / static_cast<double>(rows);
    recorder::append_ride_csv_record(text, row, extras);
  }
  return text;
}

class AnalyticsIndex : public ::testing::Test {
 protected:
  // Replaces a file of the same name. The temporary stream closes at the end of the statement, so
  // the text has reached the file before a refresh reads it.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
  }
  std::string index_text() { return read_file(dir.path() / index_file_name).value_or(""); }
  std::vector<CachedRide> refresh(double ftp = 250.0, std::optional<std::string> active = std::nullopt) {
    IndexRequest request{.data_dir = dir.path(),
                         .route_names = {{"jietaisi", "戒台寺"}},
                         .default_route_id = "jietaisi",
                         .ftp = ftp,
                         .active_session_id = std::move(active)};
    auto rides = refresh_analytics_index(request);
    // ASSERT macros need a void function, so a failed refresh is recorded here and the caller gets
    // an empty list.
    EXPECT_TRUE(rides);
    return rides.value_or(std::vector<CachedRide>{});
  }
  TempDir dir;
};

TEST_F(AnalyticsIndex, SecondRefreshLeavesTheFileUntouched) {
  write("session-2025-12-12_08-40-00.csv", ride_csv(60, 200.0));
  write("session-2025-12-11_08-40-00.csv", ride_csv(29, 200.0));
  write("notes.csv", ride_csv(60, 200.0));
  const auto rides = refresh();
  ASSERT_EQ(rides.size(), 1u);  // the 29-row ride and the foreign name get no entry
  EXPECT_EQ(rides[0].session_id, "session-2025-12-12_08-40-00");
  EXPECT_EQ(rides[0].route_name, "戒台寺");
  const std::string first = index_text();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first.ends_with("}}\n"));
  const auto written = std::filesystem::last_write_time(dir.path() / index_file_name);

  EXPECT_EQ(refresh(), rides);
  EXPECT_EQ(index_text(), first);
  // Equal text would not reveal a rewrite with the same bytes; the modification time does.
  EXPECT_EQ(std::filesystem::last_write_time(dir.path() / index_file_name), written);
}

TEST_F(AnalyticsIndex, WrittenIndexReadsBackUnchanged) {
  write("session-2025-12-12_08-40-00.csv", ride_csv(1800, 210.0));
  write("session-2025-12-13_08-40-00.csv", ride_csv(40, 0.0, "unknown-route"));
  const auto rides = refresh();
  const auto parsed = parse_index(index_text());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->begin()->second, rides[0]);
  EXPECT_EQ(std::next(parsed->begin())->second, rides[1]);
  // Parsing and writing again must give the same bytes, not just equal entries.
  EXPECT_EQ(serialize_index(*parsed), index_text());
  EXPECT_EQ(rides[1].route_name, "戒台寺");  // unknown route: the default route's name
}

TEST_F(AnalyticsIndex, FtpChangeRecomputesOnlyWhenItsWholeWattsChange) {
  write("session-2025-12-12_08-40-00.csv", ride_csv(60, 300.0));
  EXPECT_EQ(refresh(250.2)[0].ftp_key, 250u);
  const std::string at_250 = index_text();
  // 250.2 and 250.4 share the key 250, so the stored entry still holds; 251.0 gives a new key.
  refresh(250.4);
  EXPECT_EQ(index_text(), at_250);
  const auto rides = refresh(251.0);
  EXPECT_EQ(rides[0].ftp_key, 251u);
  EXPECT_NE(index_text(), at_250);
}

TEST_F(AnalyticsIndex, DropsEntriesOfShrunkActiveAndDeletedFiles) {
  write("session-2025-12-12_08-40-00.csv", ride_csv(60, 200.0));
  write("session-2025-12-13_08-40-00.csv", ride_csv(60, 200.0));
  write("session-2025-12-14_08-40-00.csv", ride_csv(60, 200.0));
  ASSERT_EQ(refresh().size(), 3u);
  write("session-2025-12-12_08-40-00.csv", ride_csv(10, 200.0));
  std::filesystem::remove(dir.path() / "session-2025-12-13_08-40-00.csv");
  // Each ride goes for its own reason: the first shrank to 10 rows, the second was deleted, the
  // third is named as the active session.
  EXPECT_TRUE(refresh(250.0, "session-2025-12-14_08-40-00").empty());
  EXPECT_EQ(parse_index(index_text())->size(), 0u);
}

TEST_F(AnalyticsIndex, CorruptCacheIsRebuilt) {
  write("session-2025-12-12_08-40-00.csv", ride_csv(60, 200.0));
  // A valid empty index but for the text after it, which alone makes the parser refuse it.
  write(std::string(index_file_name), "{\"version\":1,\"entries\":{}} trailing");
  refresh();
  EXPECT_EQ(parse_index(index_text())->size(), 1u);
}

TEST_F(AnalyticsIndex, ManyNewRidesAreSummarisedTogether) {
  const std::string text = ride_csv(90, 180.0);
  for (int day = 1; day <= 24; ++day) {
    // The zero padding keeps name order equal to date order; unpadded, day 10 would sort before
    // day 2.
    write("session-2025-11-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "_08-40-00.csv",
          text);
  }
  const auto rides = refresh();
  ASSERT_EQ(rides.size(), 24u);
  EXPECT_EQ(rides.front().session_id, "session-2025-11-01_08-40-00");
  for (const auto& ride : rides) EXPECT_EQ(ride.avg_power, 180.0);
  EXPECT_EQ(parse_index(index_text())->size(), 24u);
}

TEST(IndexFile, StrictReading) {
  const std::string ride =
      R"({"size":1,"mtimeMs":2,"ftpKey":250,"sessionId":"s","startMs":3,"date":"2025-12-12","routeId":"r",)"
      R"("routeName":"n","durationS":30,"distanceKm":1.5,"climbM":0.0,"workKj":2.0,"extra":true,)"
      R"("z7Seconds":[1,2,3,4,5,6,7],"mmp":[1,null,3,4,5,6,7,8,9,10,11,null]})";
  const auto parsed = parse_index(R"({"version":1,"entries":{"a.csv":)" + ride + "}}\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("a.csv").avg_power, std::nullopt);  // optional keys may be missing
  EXPECT_EQ(parsed->at("a.csv").mmp[1], std::nullopt);
  EXPECT_EQ(parsed->at("a.csv").mmp[2], 3u);

  // The same fields by position instead of by key, where the absent optional values hold their
  // places as null.
  const std::string as_array =
      R"([1,2,250,"s",3,"2025-12-12","r","n",30,1.5,0,null,null,null,null,2,[1,2,3,4,5,6,7],)"
      R"([1,null,3,4,5,6,7,8,9,10,11,null]])";
  EXPECT_TRUE(parse_index(R"({"version":1,"entries":{"a.csv":)" + as_array + "}}"));

  // Wrong version, repeated top-level key, repeated file name, incomplete entry, text after the
  // end, no entries. The third repeats a valid entry, so only the duplicate can be at fault.
  const std::string bad[] = {
      R"({"version":2,"entries":{}})",
      R"({"version":1,"version":1,"entries":{}})",
      R"({"version":1,"entries":{"a.csv":)" + ride + R"(,"a.csv":)" + ride + "}}",
      R"({"version":1,"entries":{"a.csv":{"size":1}}})",
      R"({"version":1,"entries":{}}x)",
      R"({"version":1})",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_index(text)) << text;
}

}  // namespace
}  // namespace torvi::analytics

namespace torvi::analytics {
namespace {

TEST(SummaryRows, SummaryMatchesTheFullReader) {
  TempDir dir;
  const auto path = dir.path() / "session-2025-12-12_08-40-00.csv";
  std::string text = recorder::ride_csv_file_head();
  recorder::RideCsvExtras extras;
  extras.route_id = "gpx-hill";
  for (int i = 0; i < 120; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = t0 + i * 1000;
    // Power and heart rate drop out on different rows, coinciding only at multiples of 35, so a
    // reader that mixed up columns or gaps would change the summary.
    if (i % 7 != 0) row.power_w = 150.0 + i;
    if (i % 5 != 0) row.heart_rate_bpm = 120.0 + i % 30;
    row.route_km = i * 0.01;
    if (i > 10) row.total_distance_km = i * 0.011;
    row.route_elev_m = 50.0 + (i % 13);
    if (i == 30) row.workout_name = "\xFF";  // a damaged record, skipped by both
    recorder::append_ride_csv_record(text, row, extras);
    if (i == 60) text += "1765500060500,\xFF\xFE,\n";  // damaged on the disk, line 63
  }
  text += "17655";  // a torn last record
  std::ofstream(path, std::ios::binary) << text;
  const auto full = recorder::read_ride_csv(path, "jietaisi");
  // Installed after the full reader has run, so the captured warnings come from the reduced reader
  // alone.
  log::install(*log::parse_filter("torvi::recorder=warn"), false);
  ::testing::internal::CaptureStderr();
  const auto subset = read_summary_rows(path, "jietaisi");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Set before the assertions, because a failing ASSERT leaves the test at once.
  log::install(*log::parse_filter("torvi::recorder=error"), false);
  ASSERT_TRUE(full && subset);
  // 120 rows less row 30; the raw damaged line and the torn tail add none.
  EXPECT_EQ(subset->rows.size(), 119u);
  EXPECT_NE(log.find("Skipped an unreadable record of a ride CSV"), std::string::npos) << log;
  EXPECT_NE(log.find("line=63"), std::string::npos) << log;
  EXPECT_NE(log.find("path="), std::string::npos) << log;
  EXPECT_EQ(subset->route_id, "gpx-hill");
  const std::string name = path.filename().string();
  const RideFileFacts facts{.file_name = name, .ftp = 250.0, .route_id = "gpx-hill"};
  // A constant zero offset keeps the result independent of the machine's time zone.
  const auto utc = [](std::int64_t) { return 0; };
  EXPECT_EQ(summarize_ride(subset->rows, facts, utc), summarize_ride(full->rows, facts, utc));
  // Two empty results would also compare equal, so a summary must really exist.
  EXPECT_TRUE(summarize_ride(subset->rows, facts, utc));
}

}  // namespace
}  // namespace torvi::analytics
