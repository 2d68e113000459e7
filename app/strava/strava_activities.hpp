// The cached Strava ride summaries as the training analytics receive them.
//
// This build keeps no activity cache: `cached_strava_activities` answers with
// no activities, no sync time and no connection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/strava/strava_service.hpp"

namespace torvi::strava {

// One cached Strava ride.
struct StravaActivitySummary {
  std::string id;
  std::string name;
  std::string sport_type;
  std::int64_t start_ms = 0;
  std::string date;  // local "%Y-%m-%d" of the start
  std::uint64_t moving_time_s = 0;
  std::uint64_t elapsed_time_s = 0;
  double distance_km = 0.0;
  double climb_m = 0.0;
  std::optional<double> avg_power;
  std::optional<double> np_power;
  std::optional<double> avg_hr;
  std::optional<double> max_hr;
  std::optional<double> work_kj;
};

struct StravaActivityFacts {
  std::vector<StravaActivitySummary> activities;  // newest first; empty without a valid cache
  std::optional<std::int64_t> synced_at_ms;
  std::set<std::string> linked_activity_ids;  // activities this program uploaded
  bool connected = false;
  bool can_read_activities = false;
};

StravaActivityFacts cached_strava_activities(const StravaService& service);

}  // namespace torvi::strava
