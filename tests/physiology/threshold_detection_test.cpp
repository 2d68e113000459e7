/*
 * Checks the estimates of threshold power and maximum heart rate drawn from ride rows, and what is
 * built on them. Synthetic rides with one row a second go straight into the estimator, or are
 * written as CSV into a temporary folder and found again by the scan. The later tests cover
 * choosing between rides, the JSON form and the suggestions made against a rider's profile.
 * Expected numbers follow from the constant watts or the short heart rate lists, so they can be
 * worked out by hand.
 */
#include "app/physiology/threshold_detection.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/recorder/ride_csv.hpp"
#include "app/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::physiology {
namespace {

using recorder::RideRow;

// This is 00:40 UTC, hence 08:40 in the UTC+8 zone that the session names use.
constexpr std::int64_t t0 = 1'765'500'000'000;  // 2025-12-12

// `count` rows one second apart at `watts`, with fresh power samples.
std::vector<RideRow> steady_ride(std::size_t count, double watts, std::int64_t start = t0) {
  std::vector<RideRow> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows[i].timestamp_ms = start + static_cast<std::int64_t>(i) * 1000;
    rows[i].power_w = watts;
    // The sample must be no later than its row and not too old. 200 ms before passes, while the
    // tests below show 1501 ms before and 1 ms after being refused.
    rows[i].power_sample_ms = *rows[i].timestamp_ms - 200;
  }
  return rows;
}

// Rows one second apart carrying the heart rates given, each a new sample.
std::vector<RideRow> heart_ride(std::initializer_list<double> bpms) {
  std::vector<RideRow> rows;
  std::int64_t t = t0;
  for (double bpm : bpms) {
    RideRow row;
    row.timestamp_ms = t;
    row.heart_rate_bpm = bpm;
    // The sample time moves on with each row, because a repeated one would empty the heart rate
    // buffer.
    row.heart_rate_sample_ms = t - 100;
    rows.push_back(row);
    t += 1000;
  }
  return rows;
}

TEST(ThresholdDetection, SteadyTwentyMinutesGiveNinetyFivePercent) {
  const auto estimates = estimate_ride_physiology(steady_ride(1200, 250.0), "session-2025-12-12_08-40-00");
  ASSERT_TRUE(estimates.ftp);
  EXPECT_EQ(estimates.ftp->value, 238.0);  // 237.5 rounded away from zero
  EXPECT_EQ(estimates.ftp->observed, 250.0);
  EXPECT_EQ(estimates.ftp->session_id, "session-2025-12-12_08-40-00");
  // The estimate's date is the ride's first row in local time, not the end of the window.
  EXPECT_EQ(estimates.ftp->date, recorder::format_local_rfc3339_ms(t0));
  EXPECT_FALSE(estimates.max_hr);
  // One row short of second 1199: no full window.
  EXPECT_FALSE(estimate_ride_physiology(steady_ride(1199, 250.0), "s").ftp);
}

TEST(ThresholdDetection, NeedsNineteenMinutesOfSamplesAndDividesByTwenty) {
  // The rows stay in place and only their power is missing, so the window still spans twenty
  // minutes. With 60 gone the sum is 1140 × 250, and dividing by 1200 gives 237.5. Dividing by the
  // samples present would give 250.
  auto with_gap = [](std::size_t missing) {
    auto rows = steady_ride(1200, 250.0);
    for (std::size_t i = 100; i < 100 + missing; ++i) rows[i].power_w.reset();
    return estimate_ride_physiology(rows, "s");
  };
  const auto sixty = with_gap(60);  // 1140 samples
  ASSERT_TRUE(sixty.ftp);
  EXPECT_EQ(sixty.ftp->observed, 237.5);
  EXPECT_EQ(sixty.ftp->value, 226.0);  // 0.95 × 237.5 = 225.625
  EXPECT_FALSE(with_gap(61).ftp);      // 1139 samples
}

TEST(ThresholdDetection, RejectsImplausibleStaleAndRepeatedRows) {
  EXPECT_FALSE(estimate_ride_physiology(steady_ride(1200, 600.0), "s").ftp);  // 570 W is above 550

  struct Case {
    const char* name;
    void (*spoil)(RideRow&);
  };
  // Each case spoils a row in a different way, and a spoiled row must count as having no power
  // sample.
  const Case cases[] = {
      {"too much power", [](RideRow& r) { r.power_w = 2001.0; }},
      {"negative power", [](RideRow& r) { r.power_w = -1.0; }},
      {"stale sample", [](RideRow& r) { r.power_sample_ms = *r.timestamp_ms - 1501; }},
      {"future sample", [](RideRow& r) { r.power_sample_ms = *r.timestamp_ms + 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = steady_ride(1200, 250.0);
    // It takes 61 rows to tell: with 60 spoiled, 1140 samples would remain and still give an
    // estimate.
    for (std::size_t i = 0; i < 61; ++i) c.spoil(rows[i]);
    EXPECT_FALSE(estimate_ride_physiology(rows, "s").ftp);  // 1139 samples left
  }

  // A second row within the same second is ignored entirely, even with more power.
  auto rows = steady_ride(1200, 250.0);
  RideRow extra = rows[500];
  extra.timestamp_ms = *extra.timestamp_ms + 400;
  extra.power_w = 2000.0;
  // The extra row lies 400 ms after row 500, within the same second. Had it replaced that row, the
  // mean would be about 251.46 and not 250.
  rows.insert(rows.begin() + 501, extra);
  EXPECT_EQ(estimate_ride_physiology(rows, "s").ftp->observed, 250.0);
}

TEST(ThresholdDetection, HeartRateBufferRules) {
  struct Case {
    const char* name;
    std::vector<RideRow> rows;
    std::optional<double> value;
  };
  auto repeated = heart_ride({170, 170, 170, 170, 170, 170});
  repeated[2].heart_rate_sample_ms = repeated[1].heart_rate_sample_ms;  // empties the buffer
  auto gap = heart_ride({170, 170, 170, 170, 170});
  for (std::size_t i = 3; i < gap.size(); ++i) *gap[i].timestamp_ms += 2000;
  // The value is the highest mean of five consecutive accepted samples, not the highest single
  // beat: 160 to 166 gives 164, the mean of the last five. A jump such as 152 to 165 starts a new
  // run, so 165 to 168 is one sample short and 169 completes it. In the rows with 129 or 226, five
  // good samples remain around the bad one. They yield nothing because the bad one empties the
  // buffer and is not merely skipped.
  const Case cases[] = {
      {"five steady", heart_ride({170, 170, 170, 170, 170}), 170.0},
      {"four only", heart_ride({170, 170, 170, 170}), std::nullopt},
      {"jump restarts", heart_ride({150, 152, 165, 166, 167, 168}), std::nullopt},
      {"jump then five", heart_ride({150, 152, 165, 166, 167, 168, 169}), 167.0},
      {"too low empties", heart_ride({170, 170, 129, 170, 170, 170}), std::nullopt},
      {"too high empties", heart_ride({200, 200, 226, 200, 200, 200}), std::nullopt},
      {"repeated sample time", repeated, std::nullopt},
      {"gap of a second", gap, std::nullopt},
      {"rolling best", heart_ride({160, 161, 162, 163, 164, 165, 166}), 164.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto estimates = estimate_ride_physiology(c.rows, "s");
    if (c.value) {
      ASSERT_TRUE(estimates.max_hr);
      EXPECT_EQ(estimates.max_hr->value, *c.value);
    } else {
      EXPECT_FALSE(estimates.max_hr);
    }
  }
  // The mean is (2 × 170 + 3 × 171) / 5 = 170.6. The observation keeps its decimal and the value
  // is rounded to a whole beat.
  const auto half = estimate_ride_physiology(heart_ride({170, 170, 171, 171, 171}), "s");
  EXPECT_EQ(half.max_hr->observed, 170.6);
  EXPECT_EQ(half.max_hr->value, 171.0);
}

TEST(ThresholdDetection, BetterEstimateHasHigherObservationOrLaterDate) {
  const PhysiologyEstimate early{238, 250, "a", "2025-12-01T08:00:00.000+00:00"};
  const PhysiologyEstimate late{238, 250, "b", "2025-12-02T08:00:00.000+00:00"};
  const PhysiologyEstimate low{230, 242, "c", "2025-12-03T08:00:00.000+00:00"};
  std::optional<PhysiologyEstimate> kept;
  keep_better_estimate(kept, std::nullopt);
  EXPECT_FALSE(kept);
  keep_better_estimate(kept, early);
  // The lower observation loses although its date is later; the date decides only between equal
  // observations, as with `late` below.
  keep_better_estimate(kept, low);
  EXPECT_EQ(kept->session_id, "a");
  keep_better_estimate(kept, late);
  EXPECT_EQ(kept->session_id, "b");
  // The date "9" sorts after the others as text, so it is the NaN observation that keeps this one
  // out.
  keep_better_estimate(kept, PhysiologyEstimate{1, std::nan(""), "d", "9"});
  EXPECT_EQ(kept->session_id, "b");
}

TEST(ThresholdDetection, DaysAreClampedToTheWindow) {
  EXPECT_EQ(detection_days(std::nullopt), 90);
  EXPECT_EQ(detection_days(0), 1);
  EXPECT_EQ(detection_days(-3), 1);
  EXPECT_EQ(detection_days(30), 30);
  EXPECT_EQ(detection_days(365), 90);
}

// Returns void because ASSERT_TRUE can only be used in a function that does. A failed write ends
// this helper, not the calling test.
void write_ride(const std::filesystem::path& path, const std::vector<RideRow>& rows) {
  std::string text = recorder::ride_csv_file_head();
  for (const auto& row : rows) recorder::append_ride_csv_record(text, row, {});
  ASSERT_TRUE(write_file_atomic(path, text));
}

TEST(ThresholdScan, PicksTheBestRecentRideAndLeavesOutTheActiveOne) {
  // POSIX zone strings count westward, so CST-8 means eight hours ahead of UTC.
  setenv("TZ", "CST-8", 1);  // the session names' zone
  tzset();
  TempDir dir;
  const std::int64_t now = t0 + 10 * 86'400'000LL;
  write_ride(dir.path() / "session-2025-12-12_08-40-00.csv", steady_ride(1200, 250.0));
  write_ride(dir.path() / "session-2025-12-13_08-40-00.csv", steady_ride(1200, 300.0, t0 + 86'400'000));
  write_ride(dir.path() / "session-2025-12-14_08-40-00.csv", steady_ride(1200, 280.0, t0 + 2 * 86'400'000));
  // Not a session name, a folder and a symbolic link named like sessions.
  write_ride(dir.path() / "ride.csv", steady_ride(1200, 400.0));
  std::filesystem::create_directory(dir.path() / "session-2025-12-15_08-40-00.csv");
  // The link leads to the 400 W ride, so following it would make 400 the best observation.
  std::filesystem::create_symlink(dir.path() / "ride.csv", dir.path() / "session-2025-12-16_08-40-00.csv");
  // The name fits a session but the content is no ride; the scan must pass over it and still
  // succeed.
  ASSERT_TRUE(write_file_atomic(dir.path() / "session-2025-12-17_08-40-00.csv", "not,a\nride"));

  const auto all = scan_recent_physiology(dir.path(), std::nullopt, 90, now);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->ftp->observed, 300.0);
  EXPECT_EQ(all->ftp->session_id, "session-2025-12-13_08-40-00");

  // The second argument names a ride to leave out, as for one still being recorded, so the next
  // best wins.
  const auto without_best = scan_recent_physiology(dir.path(), "session-2025-12-13_08-40-00", 90, now);
  EXPECT_EQ(without_best->ftp->observed, 280.0);

  // 7 days back from now is t0 + 3 days: only rides that started since count.
  const auto recent = scan_recent_physiology(dir.path(), std::nullopt, 7, now);
  EXPECT_FALSE(recent->ftp);
  // Eight days back is t0 + 2 days, exactly when the 280 W ride starts, so the limit itself is
  // included. The 300 W ride began a day earlier and drops out.
  const auto eight = scan_recent_physiology(dir.path(), std::nullopt, 8, now);
  EXPECT_EQ(eight->ftp->observed, 280.0);

  EXPECT_EQ(threshold_entries_json(*all).dump(),
            R"({"ftp":{"date":"2025-12-13","observed":300.0,"sessionId":"session-2025-12-13_08-40-00",)"
            R"("value":285.0},"maxHr":null})");
}

TEST(ThresholdEntry, NamesTheRidesLocalDay) {
  // The day comes from the text before the T, with no conversion: 23:40 at -05:00 is already the
  // 12th in UTC, yet the 11th is wanted. The five-digit year shows that cutting at ten characters
  // would not do.
  const RideEstimates estimates{
      .ftp = PhysiologyEstimate{250, 263.2, "session-2025-12-11_23-40-00", "2025-12-11T23:40:00.000-05:00"},
      .max_hr = PhysiologyEstimate{190, 189.6, "s", "12025-01-01T00:00:00.000+00:00"},
  };
  const nlohmann::json entries = threshold_entries_json(estimates);
  EXPECT_EQ(entries["ftp"]["date"], "2025-12-11");
  EXPECT_EQ(entries["maxHr"]["date"], "12025-01-01");
}

TEST(ThresholdScan, EmptyFolderGivesNullsAndAMissingOneAnError) {
  TempDir dir;
  const auto empty = scan_recent_physiology(dir.path(), std::nullopt, 90, t0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(threshold_entries_json(*empty).dump(), R"({"ftp":null,"maxHr":null})");
  // A folder that cannot be found is an error the caller can recognise, unlike an empty one, which
  // succeeds with no estimates.
  const auto missing = scan_recent_physiology(dir.path() / "gone", std::nullopt, 90, t0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST(TrainingSuggestions, OnlyClearImprovementsAreSuggested) {
  RideEstimates estimates;
  estimates.ftp = PhysiologyEstimate{202, 212.6, "s", "d"};
  estimates.max_hr = PhysiologyEstimate{192, 191.8, "s", "d"};
  RiderProfile profile;
  // Against a saved 200 W, an estimate of 202 is too small a gain to suggest and 203 is enough.
  profile.ftp_w = 200.0;
  const auto kept = training_suggestions(estimates, profile);
  EXPECT_FALSE(kept.ftp);
  EXPECT_TRUE(kept.max_hr);
  estimates.ftp->value = 203;
  EXPECT_TRUE(training_suggestions(estimates, profile).ftp);
  // A value the rider never set counts as the default.
  EXPECT_TRUE(training_suggestions(estimates, RiderProfile{}).ftp);
}

TEST(TrainingSuggestions, SavedRideIsReadFromItsCsv) {
  TempDir dir;
  write_ride(dir.path() / "session-2025-12-12_08-40-00.csv", steady_ride(1200, 250.0));
  const auto estimates = analyse_saved_ride(dir.path(), "session-2025-12-12_08-40-00");
  ASSERT_TRUE(estimates);
  EXPECT_EQ(estimates->ftp->value, 238.0);
  // A session with no CSV in the folder gives no result, rather than empty estimates.
  EXPECT_FALSE(analyse_saved_ride(dir.path(), "session-2025-12-13_08-40-00"));
}

}  // namespace
}  // namespace torvi::physiology
