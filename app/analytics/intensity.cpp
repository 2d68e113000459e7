#include "app/analytics/intensity.hpp"

#include <cmath>

#include "app/support/json_null.hpp"
#include "app/support/number_text.hpp"

namespace torvi::analytics {

namespace {

std::string model_name(double low, double mid, double high) {
  if (high >= 12.0 && high > mid) return "极化型";
  if (low >= 80.0 && high < 5.0) return "基础有氧型";
  if (mid < low && mid >= high && mid >= 10.0) return "金字塔型";
  if (mid >= 25.0) return "阈值节奏型";
  return "混合训练型";
}

}  // namespace

IntensityDistribution intensity_distribution(std::uint64_t low_s, std::uint64_t mid_s, std::uint64_t high_s) {
  IntensityDistribution tid{.low_s = low_s, .mid_s = mid_s, .high_s = high_s};
  const std::uint64_t total = low_s + mid_s + high_s;
  if (total == 0) {
    tid.model = "暂无数据";
    return tid;
  }
  const double t = static_cast<double>(total);
  const double l = static_cast<double>(low_s) / t;
  const double m = static_cast<double>(mid_s) / t;
  const double h = static_cast<double>(high_s) / t;
  tid.low_pct = round_half_up(100.0 * l, 10.0);
  tid.mid_pct = round_half_up(100.0 * m, 10.0);
  tid.high_pct = round_half_up(100.0 * h, 10.0);
  if (low_s > 0 && mid_s > 0 && high_s > 0)
    tid.polarization_index = round_half_up(std::log10(h * (l / m) * 100.0), 100.0);
  tid.model = model_name(tid.low_pct, tid.mid_pct, tid.high_pct);
  return tid;
}

IntensityDistribution recent_intensity(std::span<const CachedRide> rides, Date today) {
  const Date start = today - std::chrono::days{intensity_window_days - 1};
  std::uint64_t low = 0;
  std::uint64_t mid = 0;
  std::uint64_t high = 0;
  for (const auto& ride : rides) {
    const auto date = parse_date(ride.date);
    if (!date || *date < start) continue;
    const auto& z = ride.zone_seconds;
    low += z[0] + z[1];
    mid += z[2] + z[3];
    high += z[4] + z[5] + z[6];
  }
  return intensity_distribution(low, mid, high);
}

nlohmann::json intensity_json(const IntensityDistribution& tid) {
  return {{"days", intensity_window_days},
          {"highPct", tid.high_pct},
          {"highSeconds", tid.high_s},
          {"lowPct", tid.low_pct},
          {"lowSeconds", tid.low_s},
          {"midPct", tid.mid_pct},
          {"midSeconds", tid.mid_s},
          {"model", tid.model},
          {"polarizationIndex", json_or_null(tid.polarization_index)},
          {"totalSeconds", tid.low_s + tid.mid_s + tid.high_s}};
}

}  // namespace torvi::analytics
