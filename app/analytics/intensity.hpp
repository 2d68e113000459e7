// Intensity distribution of the last 28 days: seconds in the low (zones 1–2),
// middle (3–4) and high (5–7) power zones, their shares, the polarisation
// index and the name of the training model they suggest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/analytics/calendar.hpp"
#include "app/analytics/ride_summary.hpp"

namespace torvi::analytics {

inline constexpr int intensity_window_days = 28;

struct IntensityDistribution {
  std::uint64_t low_s = 0;
  std::uint64_t mid_s = 0;
  std::uint64_t high_s = 0;
  double low_pct = 0.0;
  double mid_pct = 0.0;
  double high_pct = 0.0;
  std::optional<double> polarization_index;
  std::string model;
};

// The shares, index and model of the three sums.
IntensityDistribution intensity_distribution(std::uint64_t low_s, std::uint64_t mid_s, std::uint64_t high_s);

// The distribution of the rides dated within the 28 days ending today (and later).
IntensityDistribution recent_intensity(std::span<const CachedRide> rides, Date today);

// The `tid` object.
nlohmann::json intensity_json(const IntensityDistribution& tid);

}  // namespace torvi::analytics
