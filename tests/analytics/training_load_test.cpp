/*
 * Checks the chain from one ride's load to the fitness chart. ride_tss and ride_efficiency score a
 * single ride, build_pmc spreads the scores over days into ctl, atl and tsb, and the weekly
 * figures and the status text are derived from the result. The chart tests set tss by hand through
 * ride_on, so they do not depend on the scoring rules.
 */
#include "app/analytics/training_load.hpp"

#include <gtest/gtest.h>

namespace torvi::analytics {
namespace {

const Date load_today = *parse_date("2026-12-12");

AnalyticsActivity ride_on(Date date, double tss, std::string source = "local") {
  AnalyticsActivity ride;
  ride.source = std::move(source);
  ride.date = date;
  ride.tss = tss;
  ride.duration_s = 3600;
  ride.distance_km = 30.0;
  return ride;
}

// The score is hours × (power / FTP)² × 100, with normalized power preferred to average power.
// Half an hour at 239 W is 0.5 × 0.956² × 100 = 45.7.
TEST(RideTss, PowerThenHeartRateBases) {
  const TrainingProfile profile{.ftp = 250.0, .weight = 70.0, .max_hr = 190.0, .rest_hr = 55.0};
  EXPECT_EQ(ride_tss(3600, 200.0, 250.0, std::nullopt, profile), 100.0);
  EXPECT_EQ(ride_tss(3600, 250.0, std::nullopt, std::nullopt, profile), 100.0);
  EXPECT_EQ(ride_tss(1800, 200.0, 239.0, std::nullopt, profile), 45.7);
  EXPECT_EQ(ride_tss(0, 250.0, 250.0, 150.0, profile), 0.0);
  const TrainingProfile low_ftp{.ftp = 200.0};
  // Five hours at twice the FTP would score 2000; a single ride is capped at 1200.
  EXPECT_EQ(ride_tss(5 * 3600, 400.0, 400.0, std::nullopt, low_ftp), 1200.0);

  // 85 % of the span between resting and maximum heart rate is the level at which one hour scores
  // 100.
  const double hr_85 = 55.0 + 0.85 * (190.0 - 55.0);
  EXPECT_EQ(ride_tss(3600, std::nullopt, std::nullopt, hr_85, profile), 100.0);
  EXPECT_EQ(ride_tss(3600, 0.0, 0.0, hr_85, profile), 100.0);  // zero power falls back to heart rate
  EXPECT_EQ(ride_tss(3600, std::nullopt, std::nullopt, 55.0, profile), 0.0);
  // The reserve never drops below 30: 130 − 100 is exactly 30, so 125.5 is 85 %.
  const TrainingProfile narrow{.ftp = 250.0, .weight = 70.0, .max_hr = 130.0, .rest_hr = 100.0};
  EXPECT_EQ(ride_tss(3600, std::nullopt, std::nullopt, 125.5, narrow), 100.0);
  EXPECT_EQ(ride_tss(3600, std::nullopt, std::nullopt, std::nullopt, profile), 0.0);
}

// Efficiency is watts per beat, 200 / 140 = 1.43. Normalized power is used when there is one, and
// a heart rate below 70 gives no value.
TEST(RideEfficiency, NeedsPowerAndSeventyBeats) {
  EXPECT_EQ(ride_efficiency(200.0, std::nullopt, 140.0), 1.43);
  EXPECT_EQ(ride_efficiency(180.0, 200.0, 140.0), 1.43);
  EXPECT_EQ(ride_efficiency(200.0, std::nullopt, 69.0), std::nullopt);
  EXPECT_TRUE(ride_efficiency(200.0, std::nullopt, 70.0));
  EXPECT_EQ(ride_efficiency(0.0, std::nullopt, 140.0), std::nullopt);
}

TEST(Pmc, OneHundredTssTodayIsOptimal) {
  const std::vector<AnalyticsActivity> rides = {ride_on(load_today, 100.0)};
  const Pmc pmc = build_pmc(rides, load_today, 90);
  ASSERT_EQ(pmc.series.size(), 90u);
  const auto& last = pmc.series.back();
  EXPECT_EQ(last.date, load_today);
  // Each day moves ctl by 1/42 and atl by 1/7 of the way to that day's load: 100 / 42 = 2.4 and
  // 100 / 7 = 14.3.
  EXPECT_EQ(last.ctl, 2.4);
  EXPECT_EQ(last.atl, 14.3);
  // The chart's tsb is the form before the day's ride, from yesterday's zero values. The current
  // tsb below takes today's values instead: 2.4 - 14.3 = -11.9.
  EXPECT_EQ(last.tsb, 0.0);
  EXPECT_EQ(last.total_tss, 100.0);
  EXPECT_EQ(pmc.current.ctl, 2.4);
  EXPECT_EQ(pmc.current.atl, 14.3);
  EXPECT_EQ(pmc.current.tsb, -11.9);
  EXPECT_EQ(pmc.current.ramp_rate, 2.4);
  EXPECT_EQ(pmc.current.status_key, "optimal");
  EXPECT_EQ(pmc.current.diagnosis,
            "当前处于有效训练区间（CTL 2.4 · TSB -11.9），保持节奏并留意睡眠与心率恢复。");
}

// No rides still fill the chart with zero days, from 13 days ago up to and including today.
TEST(Pmc, EmptyListGivesAZeroSeriesAndTheEmptyStatus) {
  const Pmc pmc = build_pmc({}, load_today, 14);
  EXPECT_EQ(pmc.series.size(), 14u);
  EXPECT_EQ(pmc.series.front().date, load_today - std::chrono::days{13});
  EXPECT_EQ(pmc.current.status_key, "empty");
  EXPECT_EQ(pmc.current.ctl, 0.0);
  EXPECT_EQ(pmc.current.tsb, 0.0);
  EXPECT_EQ(pmc.weekly.monotony, std::nullopt);
  const auto json = pmc_json(pmc);
  EXPECT_EQ(json["current"]["rampRate"], 0.0);
  EXPECT_TRUE(json["weekly"]["strain"].is_null());
}

TEST(Pmc, SeriesSplitsSourcesAndLeavesOutFutureRides) {
  const std::vector<AnalyticsActivity> rides = {ride_on(load_today, 40.0),
                                                ride_on(load_today, 25.0, "strava"),
                                                ride_on(load_today + std::chrono::days{1}, 500.0)};
  const Pmc pmc = build_pmc(rides, load_today, 14);
  EXPECT_EQ(pmc.series.back().local_tss, 40.0);
  EXPECT_EQ(pmc.series.back().strava_tss, 25.0);
  EXPECT_EQ(pmc.series.back().total_tss, 65.0);
  EXPECT_EQ(pmc.weekly.rides, 3u);  // tomorrow's ride counts in the week only
  EXPECT_EQ(pmc.weekly.tss, 65.0);
}

TEST(Pmc, RampAboveEightIsOverloadEvenWhenFresh) {
  // A big block ending a week ago: fitness rose by more than 8 in the last week, form is positive.
  std::vector<AnalyticsActivity> rides;
  for (int k = 7; k < 14; ++k) rides.push_back(ride_on(load_today - std::chrono::days{k}, 0.0));
  // This ride carries all the load. It lifts ctl by 1200 / 42 = 28.6, of which about 26.6 is left
  // today, against 0 a week ago.
  rides.push_back(ride_on(load_today - std::chrono::days{3}, 1200.0));
  for (int k = 0; k < 3; ++k) rides.push_back(ride_on(load_today - std::chrono::days{k}, 0.0));
  const Pmc pmc = build_pmc(rides, load_today, 14);
  EXPECT_GT(pmc.current.ramp_rate, 8.0);
  EXPECT_EQ(pmc.current.status_key, "overload");
}

// The chart's length follows the requested window, not the oldest ride, so one wrong date cannot
// add decades of days.
TEST(Pmc, CorruptAncientDateDoesNotStretchTheChart) {
  const std::vector<AnalyticsActivity> rides = {ride_on(*parse_date("1970-01-01"), 100.0)};
  const Pmc pmc = build_pmc(rides, load_today, 14);
  EXPECT_EQ(pmc.series.size(), 14u);
  EXPECT_EQ(pmc.current.ctl, 0.0);
}

TEST(WeeklyLoad, MonotonyAndStrain) {
  // Monotony is the daily mean over the population standard deviation of seven days, rest days
  // included: 10 / 24.5 = 0.41. Strain is the week's 70 times that, 29 when rounded.
  const Pmc single = build_pmc(std::vector{ride_on(load_today - std::chrono::days{2}, 70.0)}, load_today, 14);
  EXPECT_EQ(single.weekly.monotony, 0.41);
  EXPECT_EQ(single.weekly.strain, 29.0);
  EXPECT_FALSE(single.weekly.monotony_warning);
  EXPECT_EQ(single.weekly.hours, 1.0);
  EXPECT_EQ(single.weekly.distance_km, 30.0);

  // Seven equal days have a deviation of 0, so the quotient is undefined and both figures stay
  // empty, with no warning.
  std::vector<AnalyticsActivity> even;
  for (int k = 0; k < 7; ++k) even.push_back(ride_on(load_today - std::chrono::days{k}, 50.0));
  const Pmc flat = build_pmc(even, load_today, 14);
  EXPECT_EQ(flat.weekly.monotony, std::nullopt);
  EXPECT_EQ(flat.weekly.strain, std::nullopt);
  EXPECT_FALSE(flat.weekly.monotony_warning);
}

TEST(Diagnosis, NumbersWithoutTrailingZero) {
  EXPECT_EQ(diagnosis_number(12.0), "12");
  EXPECT_EQ(diagnosis_number(-3.5), "-3.5");
  // Negative zero must not print its sign.
  EXPECT_EQ(diagnosis_number(-0.0), "0");
}

}  // namespace
}  // namespace torvi::analytics
