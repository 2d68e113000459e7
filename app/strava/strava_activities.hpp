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

#include "app/strava/strava_records.hpp"
#include "app/strava/strava_service.hpp"

namespace torvi::strava {

struct StravaActivityFacts {
  std::vector<StravaActivitySummary> activities;  // newest first; empty without a valid cache
  std::optional<std::int64_t> synced_at_ms;
  std::set<std::string> linked_activity_ids;  // activities this program uploaded
  bool connected = false;
  bool can_read_activities = false;
};

StravaActivityFacts cached_strava_activities(StravaService& service);

}  // namespace torvi::strava
