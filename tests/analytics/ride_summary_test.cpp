/*
 * Checks how the recorded rows of one ride become a CachedRide, and how a rider profile becomes
 * the limits used in analysis. rows_at makes one row per second and each test then changes the
 * fields it is about, while summarize adds fixed file facts and a UTC clock. The cases cover
 * averages, best efforts, zones, rounding, fallbacks for missing values and input that gives no
 * ride at all.
 */
#include "app/analytics/ride_summary.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace torvi::analytics {
namespace {

using recorder::RideRow;

constexpr std::int64_t ride_t0 = 1'765'500'000'000;  // 2025-12-12T00:40:00Z

// The offset lookup handed to summarize_ride; zero seconds keeps the expected dates in UTC.
int utc(std::int64_t) { return 0; }

std::vector<RideRow> rows_at(std::size_t count, double watts) {
  std::vector<RideRow> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows[i].timestamp_ms = ride_t0 + static_cast<std::int64_t>(i) * 1000;
    rows[i].power_w = watts;
  }
  return rows;
}

// The file name without its extension becomes the session id, and mtime_ms is the start of last
// resort. 99 is far from any row's time, so a test can tell which source was used.
std::optional<CachedRide> summarize(std::span<const RideRow> rows, double ftp = 250.0) {
  const RideFileFacts facts{.file_name = "session-2025-12-12_08-40-00.csv",
                            .size = 1234,
                            .mtime_ms = 99,
                            .ftp = ftp,
                            .route_id = "jietaisi",
                            .route_name = "戒台寺"};
  return summarize_ride(rows, facts, utc);
}

TEST(TrainingProfile, DefaultsAndClamps) {
  EXPECT_EQ(training_profile(RiderProfile{}), TrainingProfile{});
  EXPECT_EQ(TrainingProfile{}.ftp, 200.0);
  EXPECT_EQ(training_profile(RiderProfile{.ftp_w = 10}).ftp, 60.0);
  EXPECT_EQ(training_profile(RiderProfile{.ftp_w = 250.5}).ftp, 250.5);
  // Maximum heart rate is capped at 225, and resting heart rate must stay at least 30 below it,
  // hence 195. A gap of exactly 30, as with 130 and 100, is left alone.
  const auto high = training_profile(RiderProfile{.max_hr_bpm = 240, .rest_hr_bpm = 200});
  EXPECT_EQ(high.max_hr, 225.0);
  EXPECT_EQ(high.rest_hr, 195.0);
  EXPECT_EQ(training_profile(RiderProfile{.max_hr_bpm = 130, .rest_hr_bpm = 100}).rest_hr, 100.0);
  EXPECT_EQ(training_profile(RiderProfile{.rest_hr_bpm = 20}).rest_hr, 35.0);
}

TEST(RideSummary, AlternatingIntervalsGiveTheExpectedFigures) {
  std::vector<RideRow> rows = rows_at(1800, 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].power_w = (i / 60) % 2 == 0 ? 300.0 : 100.0;
  const auto ride = summarize(rows);
  ASSERT_TRUE(ride);
  EXPECT_EQ(ride->avg_power, 200.0);
  // The 30-second moving mean spends half its time on ramps between 100 and 300 W. That gives 239,
  // below the 253 that fourth powers of the raw values would give.
  EXPECT_EQ(ride->np_power, 239.0);
  EXPECT_EQ(ride->work_kj, 360.0);
  // At an FTP of 250, 100 W is 40 % and 300 W is 120 %, so the time splits evenly between the
  // first and sixth zones.
  EXPECT_EQ(ride->zone_seconds, (std::array<std::uint64_t, 7>{900, 0, 0, 0, 0, 900, 0}));
  // An odd number of minutes can hold one more hard block than easy ones: 700 / 3 = 233, 1100 / 5
  // = 220 and 3100 / 15 = 207. The last duration is longer than the ride and stays empty.
  const std::array<std::optional<std::uint32_t>, 12> mmp = {300, 300, 300, 300, 300, 200,
                                                            233, 220, 200, 207, 200, std::nullopt};
  EXPECT_EQ(ride->mmp, mmp);
  EXPECT_EQ(ride->duration_s, 1800u);
  EXPECT_EQ(ride->date, "2025-12-12");
  EXPECT_EQ(ride->start_ms, ride_t0);
  EXPECT_EQ(ride->session_id, "session-2025-12-12_08-40-00");
  EXPECT_EQ(ride->ftp_key, 250u);
  EXPECT_EQ(ride->route_name, "戒台寺");
}

TEST(RideSummary, NeedsThirtyRowsAndThirtySamplesForNormalizedPower) {
  EXPECT_FALSE(summarize(rows_at(29, 200.0)));
  const auto thirty = summarize(rows_at(30, 200.0));
  ASSERT_TRUE(thirty);
  EXPECT_EQ(thirty->np_power, 200.0);

  auto rows = rows_at(30, 200.0);
  // The row still counts towards the 30 that a ride needs, but not as a power sample, so the
  // average stays 200 instead of falling to 193.
  rows[3].power_w.reset();
  const auto twenty_nine = summarize(rows);
  ASSERT_TRUE(twenty_nine);
  EXPECT_EQ(twenty_nine->np_power, std::nullopt);
  EXPECT_EQ(twenty_nine->avg_power, 200.0);
}

// Samples run from 0 to 2000 W with both ends included, and negative zero counts as 0. A refused
// value leaves the average altogether; it is not taken as 0.
TEST(RideSummary, OnlyPlausiblePowerValuesAreSamples) {
  auto rows = rows_at(40, 100.0);
  rows[0].power_w = -5.0;
  rows[1].power_w = 2500.0;
  rows[2].power_w = std::numeric_limits<double>::quiet_NaN();
  rows[3].power_w = 2000.0;
  rows[4].power_w = -0.0;
  const auto ride = summarize(rows);
  ASSERT_TRUE(ride);
  // 37 samples: 2000 + 0 + 35 × 100.
  EXPECT_EQ(ride->avg_power, std::round(5500.0 / 37.0));
  EXPECT_EQ(ride->mmp[0], 2000u);
}

TEST(RideSummary, HeartRateOnlyRideHasNoPowerFigures) {
  auto rows = rows_at(60, 0.0);
  for (auto& row : rows) {
    row.power_w.reset();
    row.heart_rate_bpm = 140.4;
  }
  rows[5].heart_rate_bpm = 240.0;  // implausible: not a sample
  const auto ride = summarize(rows);
  ASSERT_TRUE(ride);
  EXPECT_EQ(ride->avg_power, std::nullopt);
  EXPECT_EQ(ride->np_power, std::nullopt);
  EXPECT_EQ(ride->avg_hr, 140.0);
  EXPECT_EQ(ride->max_hr, 140.0);
  EXPECT_EQ(ride->work_kj, 0.0);
  EXPECT_EQ(ride->zone_seconds, (std::array<std::uint64_t, 7>{}));
  for (const auto& slot : ride->mmp) EXPECT_EQ(slot, std::nullopt);
}

TEST(RideSummary, DistanceFallsBackToRouteKmAndClimbSumsRises) {
  auto rows = rows_at(30, 100.0);
  rows[0].total_distance_km = 1.234;
  rows[1].route_km = 5.678;  // no total distance: the lap position counts
  rows[2].total_distance_km = 2.0;
  rows[2].route_km = 9.0;
  const double elevations[] = {100.0, 101.5, 101.0, 103.2};
  for (std::size_t i = 0; i < 4; ++i) rows[10 + i].route_elev_m = elevations[i];
  const auto ride = summarize(rows);
  ASSERT_TRUE(ride);
  // The furthest row wins, not the last one. Row 2 counts as 2.0 because its total distance goes
  // before its route position of 9.0.
  EXPECT_EQ(ride->distance_km, 5.68);
  // Drops are ignored, and the sum of 3.7 is rounded to whole metres.
  EXPECT_EQ(ride->climb_m, 4.0);  // 1.5 + 2.2
}

TEST(RideSummary, RoundingIsHalfUpOnTheScaledValue) {
  // 1150 J of work is 1.15 kJ: rounding by dividing by the step turns it down to 1.1.
  auto rows = rows_at(30, 0.0);
  rows[0].power_w = 1150.0;
  const auto ride = summarize(rows);
  ASSERT_TRUE(ride);
  EXPECT_EQ(ride->work_kj, 1.2);

  rows[0].total_distance_km = 0.3;
  EXPECT_EQ(summarize(rows)->distance_km, 0.3);
}

TEST(RideSummary, RefusesNonFiniteResultsAndOutOfRangeStarts) {
  auto far = rows_at(30, 100.0);
  // Finite by itself, but scaling by 100 to round to two decimals overflows to infinity.
  far[0].total_distance_km = 1e307;
  EXPECT_FALSE(summarize(far));

  auto steep = rows_at(30, 100.0);
  steep[0].route_elev_m = -1e308;
  // The rise between the two rows is 2e308, beyond the range of a double.
  steep[1].route_elev_m = 1e308;
  EXPECT_FALSE(summarize(steep));

  auto ancient = rows_at(30, 100.0);
  ancient[0].timestamp_ms = -62'135'596'800'000;  // year 0001
  EXPECT_FALSE(summarize(ancient));
}

TEST(RideSummary, StartFallsBackToTheFileTime) {
  auto rows = rows_at(30, 100.0);
  for (auto& row : rows) row.timestamp_ms.reset();
  // The first row that has a time gives the start as it is; the four seconds before it are not
  // subtracted.
  rows[4].timestamp_ms = ride_t0;
  EXPECT_EQ(summarize(rows)->start_ms, ride_t0);
  rows[4].timestamp_ms.reset();
  EXPECT_EQ(summarize(rows)->start_ms, 99);
}

TEST(RideSummary, FtpKeyRoundsHalfAwayAndSaturates) {
  EXPECT_EQ(ftp_key_of(250.2), 250u);
  EXPECT_EQ(ftp_key_of(250.5), 251u);
  // Converting a double that is too large for the integer type is undefined in C++, so the value
  // has to be limited first.
  EXPECT_EQ(ftp_key_of(1e12), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace torvi::analytics
