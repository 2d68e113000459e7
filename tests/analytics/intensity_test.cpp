/*
 * Checks how seconds in the seven power zones become low, middle and high shares, a polarisation
 * index and a named model. The first test feeds the three sums directly, the second lets
 * recent_intensity gather them from dated rides.
 */
#include "app/analytics/intensity.hpp"

#include <gtest/gtest.h>

namespace torvi::analytics {
namespace {

TEST(Intensity, ModelsAndPolarisationIndex) {
  struct Case {
    std::uint64_t low, mid, high;
    double low_pct, mid_pct, high_pct;
    std::optional<double> index;
    const char* model;
  };
  // The index is log10(low / mid × high) with the shares in percent: 70 / 10 × 20 is 140, which
  // gives 2.15. It does not pick the model alone, since 85/5/10 has a higher index and another
  // model.
  const Case cases[] = {
      {7000, 1000, 2000, 70.0, 10.0, 20.0, 2.15, "极化型"},
      {7000, 1500, 1500, 70.0, 15.0, 15.0, 1.85, "金字塔型"},
      {3600, 0, 0, 100.0, 0.0, 0.0, std::nullopt, "基础有氧型"},
      {5000, 3000, 2000, 50.0, 30.0, 20.0, 1.52, "金字塔型"},
      {4000, 4000, 2000, 40.0, 40.0, 20.0, 1.3, "阈值节奏型"},
      {4000, 5000, 1000, 40.0, 50.0, 10.0, 0.9, "阈值节奏型"},
      {8500, 500, 1000, 85.0, 5.0, 10.0, 2.23, "混合训练型"},
      {0, 0, 0, 0.0, 0.0, 0.0, std::nullopt, "暂无数据"},
  };
  for (const auto& c : cases) {
    const auto tid = intensity_distribution(c.low, c.mid, c.high);
    SCOPED_TRACE(c.model);
    EXPECT_EQ(tid.low_pct, c.low_pct);
    EXPECT_EQ(tid.mid_pct, c.mid_pct);
    EXPECT_EQ(tid.high_pct, c.high_pct);
    EXPECT_EQ(tid.model, c.model);
    if (c.index) {
      ASSERT_TRUE(tid.polarization_index);
      EXPECT_NEAR(*tid.polarization_index, *c.index, 1e-9);
    } else {
      EXPECT_EQ(tid.polarization_index, std::nullopt);
    }
  }
}

// Today counts as the first day, so 27 days ago is the last one inside. Zones 1 and 2 make low (10
// + 20), 3 and 4 mid (30 + 40), 5 to 7 high (50 + 60 + 70).
TEST(Intensity, CountsOnlyTheLast28Days) {
  const Date today = *parse_date("2026-12-12");
  CachedRide recent;
  recent.date = date_text(today - std::chrono::days{27});
  recent.zone_seconds = {10, 20, 30, 40, 50, 60, 70};
  CachedRide old = recent;
  old.date = date_text(today - std::chrono::days{28});
  const std::vector rides = {recent, old};
  const auto tid = recent_intensity(rides, today);
  EXPECT_EQ(tid.low_s, 30u);
  EXPECT_EQ(tid.mid_s, 70u);
  EXPECT_EQ(tid.high_s, 180u);
  EXPECT_EQ(intensity_json(tid)["totalSeconds"], 280);
}

}  // namespace
}  // namespace torvi::analytics
