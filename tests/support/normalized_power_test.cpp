#include "app/support/normalized_power.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvi {
namespace {

// A ride as its seconds: a power, or none for a second without a reading.
using RideSeconds = std::vector<std::optional<double>>;

RideSeconds seconds_at(std::size_t count, std::optional<double> power_w) {
  return RideSeconds(count, power_w);
}

RideSeconds operator+(RideSeconds a, const RideSeconds& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Seconds without a reading are left out, as every caller does.
std::optional<double> accumulated(const RideSeconds& ride) {
  NormalizedPowerAccumulator np;
  for (const auto& power : ride) {
    if (power) np.add(*power);
  }
  return np.watts();
}

TEST(NormalizedPower, FollowsTheRide) {
  struct Case {
    std::string name;
    RideSeconds ride;
    std::optional<double> watts;
  };
  // The expected figures are the window means' fourth powers worked out by hand.
  const Case cases[] = {
      {"a ride shorter than one window has none", seconds_at(29, 300.0), std::nullopt},
      {"seconds without a reading do not fill a window", seconds_at(29, 300.0) + seconds_at(5, std::nullopt),
       std::nullopt},
      {"one window of zeros is zero, not none", seconds_at(30, 0.0), 0.0},
      {"constant power is itself", seconds_at(3600, 250.0), 250.0},
      // Window k means 100 + 10k W: 10^4 times the fourth powers of 10 … 40 over 31 windows.
      {"a hard half weighs more than its mean", seconds_at(30, 100.0) + seconds_at(30, 400.0),
       std::pow(10000.0 * 21765999.0 / 31.0, 0.25)},
      // 71 windows: 32 easy, 21 holding the whole sprint, two each holding 1 … 9 of its seconds.
      {"a 10 s sprint in an easy ride",
       seconds_at(45, 100.0) + seconds_at(10, 1000.0) + seconds_at(45, 100.0),
       std::pow(652759460000.0 / 71.0, 0.25)},
      {"a gap without readings closes up",
       seconds_at(30, 200.0) + seconds_at(20, std::nullopt) + seconds_at(30, 200.0), 200.0},
      // 51 windows holding 30 - z powers of 200 W, z the zeros in each.
      {"a stop reading zero pulls it down",
       seconds_at(30, 200.0) + seconds_at(20, 0.0) + seconds_at(30, 200.0),
       200.0 / 30.0 * std::pow(10607332.0 / 51.0, 0.25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto watts = accumulated(c.ride);
    ASSERT_EQ(watts.has_value(), c.watts.has_value());
    if (watts) {
      EXPECT_NEAR(*watts, *c.watts, 1e-9);
    }
  }
}

// The sum moves by differences: over eight hours of fractional watts it must
// stay on the sum taken anew, window by window.
TEST(NormalizedPower, DoesNotDriftOverALongRide) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 60.0);
  std::vector<double> powers(8 * 3600);
  for (std::size_t i = 0; i < powers.size(); ++i)
    powers[i] = std::max(0.0, ((i / 300) % 2 == 0 ? 180.0 : 320.0) + noise(random));
  NormalizedPowerAccumulator np;
  double fourth_sum = 0.0;
  for (std::size_t i = 0; i < powers.size(); ++i) {
    np.add(powers[i]);
    if (i + 1 < normalized_power_window) continue;
    double sum = 0.0;
    for (std::size_t j = i + 1 - normalized_power_window; j <= i; ++j) sum += powers[j];
    fourth_sum += std::pow(sum / 30.0, 4.0);
  }
  const double by_definition = std::pow(fourth_sum / static_cast<double>(powers.size() - 29), 0.25);
  ASSERT_TRUE(np.watts());
  EXPECT_NEAR(*np.watts(), by_definition, 1e-9);
}

}  // namespace
}  // namespace torvi
