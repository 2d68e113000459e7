// The analytics summary through the real program: built with the fitness-trends
// switch on it answers the document from the rides of the data directory and
// leaves its cache there; built with it off it answers 404.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/app/features.hpp"
#include "app/http_client/http_client.hpp"
#include "app/recorder/ride_csv.hpp"
#include "app/recorder/ride_row.hpp"
#include "app/support/time_text.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

const http_client::HttpClient analytics_client({.use_system_proxy = false, .total_timeout = 30000ms});

http_client::HttpReply get(const ServerProcess& server, const std::string& target) {
  auto reply = analytics_client.send({.url = server.origin() + target});
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply.value_or(http_client::HttpReply{});
}

// An hour-long ride that started two hours ago: at 250 W, or heart rate only.
void write_ride(const std::filesystem::path& dir, std::int64_t start_ms, bool with_power) {
  std::string text = recorder::ride_csv_file_head();
  recorder::RideCsvExtras extras;
  extras.route_id = "jietaisi";
  for (int i = 0; i < 3600; ++i) {
    recorder::RideRow row;
    row.timestamp_ms = start_ms + i * 1000;
    if (with_power) row.power_w = 250.0;
    row.heart_rate_bpm = 150.0;
    row.total_distance_km = i * 0.008;
    recorder::append_ride_csv_record(text, row, extras);
  }
  const auto name = recorder::session_file_name(recorder::session_id_for(start_ms), "csv");
  std::ofstream(dir / name, std::ios::binary) << text;
}

TEST(AnalyticsApi, SummaryOfTheDataDirectoryWithItsCache) {
  TempDir dir;
  std::ofstream(dir.path() / "profile.json") << R"({"ftp": 250, "weight": 70})";
  const std::int64_t start = now_unix_ms() - 2 * 3'600'000;
  write_ride(dir.path(), start, true);
  write_ride(dir.path(), start - 86'400'000, false);
  ServerProcess server(dir.path().string());

  if (!program_features().fitness_trends) {
    const auto reply = get(server, "/api/analytics/summary");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "analytics-index.json"));
    return;
  }

  const auto whole = get(server, "/api/analytics/summary");
  ASSERT_EQ(whole.status, 200) << whole.body;
  const auto document = nlohmann::json::parse(whole.body);
  EXPECT_EQ(document["windowDays"], 90);
  EXPECT_EQ(document["powerOnly"], false);
  EXPECT_EQ(document["counts"]["localRides"], 2);
  EXPECT_EQ(document["pmc"]["series"].size(), 90u);
  ASSERT_EQ(document["recentActivities"].size(), 2u);
  EXPECT_EQ(document["recentActivities"][0]["tss"], 100.0);  // newest first, scored on power
  EXPECT_EQ(document["powerProfile"]["curve"][11]["bestAll"]["watts"], 250);

  const auto cache = dir.path() / "analytics-index.json";
  ASSERT_TRUE(std::filesystem::exists(cache));
  const auto written = std::filesystem::last_write_time(cache);

  const auto filtered = get(server, "/api/analytics/summary?days=7&powerOnly=TRUE");
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  const auto narrow = nlohmann::json::parse(filtered.body);
  EXPECT_EQ(narrow["windowDays"], 14);
  EXPECT_EQ(narrow["powerOnly"], true);
  EXPECT_EQ(narrow["pmc"]["series"].size(), 14u);
  EXPECT_EQ(narrow["counts"]["localRides"], 1);
  EXPECT_EQ(narrow["counts"]["filteredOut"], 1);
  EXPECT_EQ(std::filesystem::last_write_time(cache), written);  // nothing changed: not rewritten

  EXPECT_EQ(nlohmann::json::parse(get(server, "/api/analytics/summary?days=1000").body)["windowDays"], 365);
  EXPECT_EQ(nlohmann::json::parse(get(server, "/api/analytics/summary?powerOnly=yes").body)["powerOnly"],
            false);
}

// A cache or a ride that is a FIFO or an endless device, or a ride larger
// than any ride (10 GiB, sparse), is refused: the summary answers from the
// rides that can be read, and the cache is written anew.
TEST(AnalyticsApi, FilesThatAreNotRegularOrTooLargeLeaveTheSummaryAnswering) {
  if (!program_features().fitness_trends) GTEST_SKIP() << "the summary needs the fitness-trends switch";
  TempDir dir;
  const std::int64_t start = now_unix_ms() - 2 * 3'600'000;
  write_ride(dir.path(), start, true);
  const auto fifo_ride = recorder::session_file_name(recorder::session_id_for(start - 86'400'000), "csv");
  ASSERT_EQ(::mkfifo((dir.path() / fifo_ride).c_str(), 0600), 0);
  const auto huge_ride = recorder::session_file_name(recorder::session_id_for(start - 2 * 86'400'000), "csv");
  std::ofstream(dir.path() / huge_ride).close();
  std::filesystem::resize_file(dir.path() / huge_ride, std::uint64_t{10} << 30);
  const auto cache = dir.path() / "analytics-index.json";
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  ServerProcess server(dir.path().string());
  const auto summary = get(server, "/api/analytics/summary");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(nlohmann::json::parse(summary.body)["counts"]["localRides"], 1);
  EXPECT_NE(server.err().find("larger than any ride file=\"" + (dir.path() / huge_ride).string()),
            std::string::npos)
      << server.err();
  EXPECT_TRUE(std::filesystem::is_regular_file(cache));
  std::filesystem::remove(cache);
  std::filesystem::create_symlink("/dev/zero", cache);
  EXPECT_EQ(get(server, "/api/analytics/summary").status, 200);
}

}  // namespace
}  // namespace torvi
