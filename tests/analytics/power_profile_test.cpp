/*
 * Checks the best power per duration over three horizons and the model fitted to those bests. The
 * helpers turn pairs of seconds and watts into slots of the duration table, for one ride or for a
 * finished set of bests. The model tests start from such a set, the profile test from dated rides.
 */
#include "app/analytics/power_profile.hpp"

#include <gtest/gtest.h>

namespace torvi::analytics {
namespace {

const Date profile_today = *parse_date("2026-12-12");

// Gives the table size for a duration that is not listed. The helpers below use the result as an
// index unchecked, so they must be given listed durations only.
std::size_t slot_of(std::uint32_t seconds) {
  for (std::size_t i = 0; i < profile_durations_s.size(); ++i) {
    if (profile_durations_s[i] == seconds) return i;
  }
  return profile_durations_s.size();
}

CachedRide ride_days_ago(int days, std::string route,
                         std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> bests) {
  CachedRide ride;
  ride.date = date_text(profile_today - std::chrono::days{days});
  ride.route_name = std::move(route);
  for (const auto& [seconds, watts] : bests) ride.mmp[slot_of(seconds)] = watts;
  return ride;
}

PowerBests bests_of(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> bests) {
  PowerBests out;
  for (const auto& [seconds, watts] : bests) out[slot_of(seconds)] = PowerBest{watts, "2026-12-12", "x"};
  return out;
}

// The fit is a straight line of work over time, with points such as 180 s × 361 W = 64,980 J. Its
// slope is 250.2 W, the CP, and its intercept 19,877 J, the W'. The compound score is 317 W × 317
// / 70 W/kg = 1435.6, rounded up.
TEST(PowerModel, RegressionOfTheCheckBests) {
  const auto model =
      power_model(bests_of({{180, 361}, {300, 317}, {600, 283}, {900, 272}, {1200, 267}}), 70.0);
  EXPECT_EQ(model.cp, 250.0);
  EXPECT_EQ(model.e_ftp, 250.0);
  EXPECT_EQ(model.w_prime, 19877.0);
  EXPECT_EQ(model.map_5m, 317u);
  EXPECT_EQ(model.vo2max, 55.9);
  EXPECT_EQ(model.compound_score_5m, 1436u);
  EXPECT_EQ(model.p_max, std::nullopt);
  EXPECT_EQ(power_best_json(PowerBest{317, "2026-12-12", "x"}, 70.0)["wkg"], 4.53);
}

TEST(PowerModel, FallsBackToScaledBests) {
  const auto only_20m = power_model(bests_of({{1200, 300}, {5, 900}}), 70.0);
  EXPECT_EQ(only_20m.cp, std::nullopt);
  EXPECT_EQ(only_20m.w_prime, std::nullopt);
  // Without a CP the 20-minute best is scaled: 0.95 × 300 = 285.
  EXPECT_EQ(only_20m.e_ftp, 285.0);
  EXPECT_EQ(only_20m.p_max, 900u);
  // Equal work at 600 and 900 s is a slope of 0 W: outside the model's range.
  const auto flat = power_model(bests_of({{600, 300}, {900, 200}}), 70.0);
  EXPECT_EQ(flat.cp, std::nullopt);
  EXPECT_EQ(flat.e_ftp, 184.0);  // 0.92 × 200
  EXPECT_EQ(power_model(PowerBests{}, 70.0), PowerModel{});
}

// Day 89 is the last inside the 90-day horizon and day 90 the first outside. The 50-day-old ride
// misses the 42-day one, so only the ride of 3 days ago is left there, with 700 W.
TEST(PowerProfile, HorizonsAndTies) {
  const std::vector<CachedRide> rides = {
      ride_days_ago(89, "早", {{1, 800}, {5, 700}}), ride_days_ago(50, "中", {{1, 800}, {15, 600}}),
      ride_days_ago(90, "旧", {{30, 500}}), ride_days_ago(3, "近", {{1, 700}})};
  const auto profile = build_power_profile(rides, profile_today, 70.0);
  EXPECT_EQ(profile.best_all[0]->route_name, "早");  // a tie keeps the earlier ride
  EXPECT_EQ(profile.best_90d[0]->route_name, "早");
  EXPECT_EQ(profile.best_42d[0]->watts, 700u);
  EXPECT_TRUE(profile.best_90d[2]);
  EXPECT_FALSE(profile.best_42d[2]);
  EXPECT_TRUE(profile.best_all[3]);
  EXPECT_FALSE(profile.best_90d[3]);

  const auto json = power_profile_json(profile, 70.0);
  ASSERT_EQ(json["curve"].size(), 12u);
  EXPECT_EQ(json["curve"][0]["label"], "1s");
  EXPECT_EQ(json["curve"][11]["bestAll"], nullptr);
  EXPECT_EQ(json["model"]["pMax"], 800);
}

}  // namespace
}  // namespace torvi::analytics
