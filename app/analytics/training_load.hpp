// Training stress of one ride and the daily fitness/fatigue/form chart.
//
// TSS comes from power (normalized, else mean) relative to FTP, else from the
// heart-rate reserve. The chart runs one step per calendar day with the
// 42-day (CTL) and 7-day (ATL) exponentially weighted loads; form (TSB) is
// their difference. The weekly block judges the last seven days' load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/analytics/calendar.hpp"
#include "app/analytics/ride_summary.hpp"

namespace torvi::analytics {

// One ride of the merged list: a local ride summary or a Strava activity.
struct AnalyticsActivity {
  std::string id;
  std::string name;
  std::string source;  // "local" or "strava"
  std::optional<std::string> strava_activity_id;
  std::int64_t start_ms = 0;
  Date date{};
  std::uint64_t duration_s = 0;
  double distance_km = 0.0;
  double climb_m = 0.0;
  std::optional<double> avg_power;
  std::optional<double> np_power;
  std::optional<double> avg_hr;
  double work_kj = 0.0;
  double tss = 0.0;
  std::optional<double> ef;
};

// Load older than this many days before today has decayed to nothing; the
// chart never starts earlier.
inline constexpr int max_load_history_days = 3653;

// TSS of a ride, clamped to [0, 1200] and rounded half up to 0.1; 0 when neither basis applies.
double ride_tss(std::uint64_t duration_s, std::optional<double> avg_power, std::optional<double> np_power,
                std::optional<double> avg_hr, const TrainingProfile& profile);

// Efficiency factor: power ÷ mean heart rate, to 0.01; none below 70 bpm or without power.
std::optional<double> ride_efficiency(std::optional<double> avg_power, std::optional<double> np_power,
                                      std::optional<double> avg_hr);

struct PmcPoint {
  Date date{};
  double local_tss = 0.0;
  double strava_tss = 0.0;
  double total_tss = 0.0;
  double ctl = 0.0;
  double atl = 0.0;
  double tsb = 0.0;
  double ramp_rate = 0.0;
};

struct PmcCurrent {
  double ctl = 0.0;
  double atl = 0.0;
  double tsb = 0.0;
  double ramp_rate = 0.0;
  std::string status_key;
  std::string status_label;
  std::string diagnosis;
};

struct WeeklyLoad {
  double tss = 0.0;
  double hours = 0.0;
  double distance_km = 0.0;
  std::uint64_t rides = 0;
  std::optional<double> monotony;
  std::optional<double> strain;
  bool monotony_warning = false;
};

struct Pmc {
  PmcCurrent current;
  std::vector<PmcPoint> series;  // oldest first, one point per window day
  WeeklyLoad weekly;
};

// The chart over `window_days` (14 … 365) days ending today.
Pmc build_pmc(std::span<const AnalyticsActivity> rides, Date today, int window_days);

// The `pmc` object: keys in ascending order, non-finite numbers as null.
nlohmann::json pmc_json(const Pmc& pmc);

// The shortest decimal text of a rounded value, without ".0" on whole values.
std::string diagnosis_number(double x);

}  // namespace torvi::analytics
