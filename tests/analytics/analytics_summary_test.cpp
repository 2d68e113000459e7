/*
 * Checks the JSON document that summary_document builds from cached local rides, a training
 * profile, Strava facts and options. The small builders at the top make the input, and a fixed
 * today goes in through the options, so no expected value hangs on the clock. The cases cover the
 * window length, the empty document, duplicate removal together with the power filter, the
 * efficiency trend and the list of recent rides.
 */
#include "app/analytics/analytics_summary.hpp"

#include <gtest/gtest.h>

namespace torvi::analytics {
namespace {

const Date today = *parse_date("2026-12-12");
constexpr std::int64_t noon_ms = 1'796'990'400'000;  // 2026-12-12T12:00:00Z

// Date and start move back together, one day and 86,400,000 ms per step. The session id is built
// from the date, so two rides with the same days_ago share an id. The fixed 140 bpm keeps
// efficiency easy to work out: 210 W gives 210 / 140 = 1.5.
CachedRide local_ride(int days_ago, std::optional<double> power, std::uint64_t duration_s = 3600) {
  CachedRide ride;
  ride.date = date_text(today - std::chrono::days{days_ago});
  ride.start_ms = noon_ms - std::int64_t{days_ago} * 86'400'000;
  ride.session_id = "session-" + ride.date;
  ride.route_name = "戒台寺";
  ride.duration_s = duration_s;
  ride.avg_power = power;
  ride.avg_hr = 140.0;
  ride.distance_km = 30.0;
  return ride;
}

strava::StravaActivitySummary strava_ride(std::string id, std::int64_t start_ms,
                                          std::optional<double> power) {
  strava::StravaActivitySummary a;
  a.id = std::move(id);
  a.name = "Morning Ride";
  a.start_ms = start_ms;
  a.date = "2026-12-12";
  a.moving_time_s = 3600;
  a.avg_power = power;
  return a;
}

SummaryOptions options(int window = 90, bool power_only = false) {
  return {.window_days = window, .power_only = power_only, .today = today};
}

// The window is held between 14 and 365 days, and the chart has one entry for each day of it.
TEST(AnalyticsSummary, WindowDaysAreClamped) {
  EXPECT_EQ(summary_window_days(7), 14);
  EXPECT_EQ(summary_window_days(1000), 365);
  EXPECT_EQ(summary_window_days(std::nullopt), 90);
  EXPECT_EQ(summary_window_days(-5), 14);
  const auto doc = summary_document({}, TrainingProfile{}, {}, options(summary_window_days(7)));
  EXPECT_EQ(doc["pmc"]["series"].size(), 14u);
  EXPECT_EQ(summary_document({}, TrainingProfile{}, {}, options(365))["pmc"]["series"].size(), 365u);
}

TEST(AnalyticsSummary, EmptyDocument) {
  const auto doc = summary_document({}, TrainingProfile{}, {}, options());
  EXPECT_EQ(doc["counts"]["totalRides"], 0);
  EXPECT_EQ(doc["tid"]["model"], "暂无数据");
  EXPECT_EQ(doc["tid"]["lowPct"], 0.0);
  // An average over no rides is null, not 0, so a reader can tell it from a measured value.
  EXPECT_TRUE(doc["efficiency"]["recent4wEf"].is_null());
  EXPECT_TRUE(doc["efficiency"]["points"].empty());
  EXPECT_TRUE(doc["recentActivities"].empty());
  EXPECT_EQ(doc["pmc"]["current"]["statusKey"], "empty");
  EXPECT_EQ(doc["strava"]["connected"], false);
  EXPECT_TRUE(doc["strava"]["syncedAt"].is_null());
  EXPECT_EQ(doc["windowDays"], 90);
  EXPECT_EQ(doc["powerOnly"], false);
}

// Starts 120 s apart are one ride, 121 s apart are two. Duplicates are taken out before the power
// filter: "1" matches a local ride that is itself filtered out later. The other order would give 1
// duplicate and 3 filtered rides.
TEST(AnalyticsSummary, StravaDuplicatesAndPowerOnly) {
  const std::vector<CachedRide> rides = {local_ride(0, std::nullopt), local_ride(1, 200.0)};
  strava::StravaActivityFacts facts;
  facts.activities = {
      strava_ride("1", noon_ms + 120'000, std::nullopt),  // the heart-only local ride's upload
      strava_ride("2", noon_ms + 121'000, 180.0), strava_ride("3", noon_ms - 5'000'000, 190.0),
      strava_ride("4", noon_ms - 7'000'000, std::nullopt)};
  // The link alone removes "3", which starts 5,000 s before the nearest local ride.
  facts.linked_activity_ids = {"3"};
  const auto doc = summary_document(rides, TrainingProfile{}, facts, options(90, true));
  const auto& counts = doc["counts"];
  EXPECT_EQ(counts["stravaDeduped"], 2);
  EXPECT_EQ(counts["filteredOut"], 2);  // the local heart-only ride and Strava "4"
  EXPECT_EQ(counts["localRides"], 1);
  EXPECT_EQ(counts["stravaRides"], 1);
  EXPECT_EQ(counts["totalRides"], 2);
  EXPECT_EQ(doc["recentActivities"][0]["id"], "strava-2");
  EXPECT_EQ(doc["recentActivities"][0]["stravaActivityId"], "2");
  EXPECT_TRUE(doc["recentActivities"][1]["stravaActivityId"].is_null());
}

TEST(AnalyticsSummary, EfficiencyNeedsFifteenMinutes) {
  const std::vector<CachedRide> rides = {local_ride(2, 200.0, 899), local_ride(3, 210.0, 900),
                                         local_ride(40, 180.0, 3600)};
  const auto doc = summary_document(rides, TrainingProfile{}, {}, options());
  const auto& efficiency = doc["efficiency"];
  ASSERT_EQ(efficiency["points"].size(), 2u);
  EXPECT_EQ(efficiency["points"][0]["ef"], 1.29);  // oldest first
  EXPECT_EQ(efficiency["recent4wEf"], 1.5);
  EXPECT_EQ(efficiency["prev8wEf"], 1.29);
  // The trend comes from the rounded figures: (1.5 - 1.29) / 1.29 is 16.3 %, while the unrounded
  // 180 / 140 would give 16.7 %.
  EXPECT_EQ(efficiency["trendPct"], 16.3);
}

TEST(AnalyticsSummary, RecentActivitiesKeepTheNewestTwentyOutsideTheWindow) {
  std::vector<CachedRide> rides;
  // Rides go in oldest first, from 225 to 201 days ago, so the newest is the last one pushed.
  for (int k = 0; k < 25; ++k) rides.push_back(local_ride(200 + 25 - k, 150.0));
  const auto doc = summary_document(rides, TrainingProfile{}, {}, options(14));
  ASSERT_EQ(doc["recentActivities"].size(), 20u);
  EXPECT_EQ(doc["recentActivities"][0]["date"], date_text(today - std::chrono::days{201}));
}

}  // namespace
}  // namespace torvi::analytics
