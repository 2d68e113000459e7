// The power profile: best mean powers of twelve durations over 42 days, 90
// days and all time, and the critical-power model fitted to the all-time
// bests (CP and W′ from a linear work-time regression, estimated FTP, peak
// power, VO2max and the compound 5-minute score).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/analytics/calendar.hpp"
#include "app/analytics/ride_summary.hpp"

namespace torvi::analytics {

struct PowerBest {
  std::uint32_t watts = 0;
  std::string date;
  std::string route_name;
  bool operator==(const PowerBest&) const = default;
};

using PowerBests = std::array<std::optional<PowerBest>, profile_durations_s.size()>;

struct PowerModel {
  std::optional<double> cp;
  std::optional<double> w_prime;
  std::optional<double> e_ftp;
  std::optional<std::uint32_t> p_max;
  std::optional<std::uint32_t> map_5m;
  std::optional<double> vo2max;
  std::optional<std::uint32_t> compound_score_5m;
  bool operator==(const PowerModel&) const = default;
};

struct PowerProfile {
  PowerBests best_42d;
  PowerBests best_90d;
  PowerBests best_all;
  PowerModel model;
};

// Bests of the rides (in file-name order, so a tie keeps the earlier ride) and the model.
PowerProfile build_power_profile(std::span<const CachedRide> rides, Date today, double weight_kg);

// The model from all-time bests alone.
PowerModel power_model(const PowerBests& best_all, double weight_kg);

// {"date", "routeName", "watts", "wkg"}.
nlohmann::json power_best_json(const PowerBest& best, double weight_kg);

// The `powerProfile` object: {"curve": [...], "model": {...}}.
nlohmann::json power_profile_json(const PowerProfile& profile, double weight_kg);

}  // namespace torvi::analytics
