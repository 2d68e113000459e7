/*
 * Tests the two steps behind the analytics summary: reading a ride runtime into inputs, and
 * answering from those inputs with a JSON reply. The first test changes a runtime in memory and
 * looks at the inputs it gives. The second writes a CSV ride into a temporary folder, parses the
 * reply to it, and then asks again for a folder that does not exist.
 */
#include "app/app/handlers/analytics_routes.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/recorder/ride_csv.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::handlers {
namespace {

// Rows lie 1000 ms apart, so `rows` is also the ride's length in seconds.
void write_steady_ride(const std::filesystem::path& path, std::size_t rows, std::int64_t start_ms) {
  std::string text = recorder::ride_csv_file_head();
  for (std::size_t i = 0; i < rows; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = start_ms + static_cast<std::int64_t>(i) * 1000;
    row.power_w = 250.0;
    recorder::append_ride_csv_record(text, row, {});
  }
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // a test reads the folder.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AnalyticsInputs, ActiveSessionUntilItIsSavedOrDiscarded) {
  app::RideRuntime ride;
  ride.data_dir = "/data";
  ride.active_route_id = "jietaisi";
  ride.profile = RiderProfile{.ftp_w = 250, .weight_kg = 80};
  ride.recorder.session_id = "session-2026-12-12_08-00-00";
  EXPECT_EQ(analytics_inputs(ride).index.active_session_id, ride.recorder.session_id);
  // Finishing alone does not release the session: it stays active while `pending_save` is set.
  ride.recorder.finished = true;
  ride.recorder.pending_save = true;
  EXPECT_EQ(analytics_inputs(ride).index.active_session_id, ride.recorder.session_id);
  ride.recorder.pending_save = false;
  const auto inputs = analytics_inputs(ride);
  EXPECT_EQ(inputs.index.active_session_id, std::nullopt);
  EXPECT_EQ(inputs.index.ftp, 250.0);
  EXPECT_EQ(inputs.profile.weight, 80.0);
  EXPECT_EQ(inputs.index.default_route_id, "jietaisi");
}

TEST(AnalyticsSummaryReply, OneHourAtThresholdToday) {
  TempDir dir;
  const std::int64_t now = now_unix_ms();
  write_steady_ride(
      dir.path() / recorder::session_file_name(recorder::session_id_for(now - 3'600'000), "csv"), 3600,
      now - 3'600'000);
  AnalyticsInputs inputs;
  inputs.index.data_dir = dir.path();
  // The ride holds exactly this power for one hour, so its intensity is 1 and its score 1 h × 1² ×
  // 100 = 100.
  inputs.index.ftp = 250.0;
  inputs.profile.ftp = 250.0;
  const auto reply = analytics_summary_reply(inputs, {}, 7, true, now);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const auto document = nlohmann::json::parse(reply->body.view());
  EXPECT_EQ(document["windowDays"], 14);
  EXPECT_EQ(document["powerOnly"], true);
  EXPECT_EQ(document["counts"]["localRides"], 1);
  EXPECT_EQ(document["recentActivities"][0]["tss"], 100.0);
  EXPECT_EQ(document["pmc"]["series"].size(), 14u);
  // Answering also leaves an index file in the data folder.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "analytics-index.json"));

  inputs.index.data_dir = dir.path() / "gone";
  const auto missing = analytics_summary_reply(inputs, {}, std::nullopt, false, now);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "找不到记录文件。");
}

}  // namespace
}  // namespace torvi::handlers
