// The analytics summary document: every local ride summary merged with the
// cached Strava activities (duplicates of local rides dropped), and from that
// list the training load chart, the power profile, the intensity
// distribution of the last four weeks, the efficiency trend and the recent
// activities.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/analytics/analytics_index.hpp"
#include "app/analytics/calendar.hpp"
#include "app/analytics/ride_summary.hpp"
#include "app/strava/strava_activities.hpp"

namespace torvi::analytics {

inline constexpr std::int64_t default_window_days = 90;

// The window from the `days` query value: 90 when absent, else clamped to 14 … 365.
int summary_window_days(std::optional<std::int64_t> days);

struct SummaryOptions {
  int window_days = 90;  // already clamped
  bool power_only = false;
  Date today{};
};

// The document from the ride summaries (file-name order) and the Strava facts.
nlohmann::json summary_document(std::span<const CachedRide> rides, const TrainingProfile& profile,
                                const strava::StravaActivityFacts& strava, const SummaryOptions& options);

// Refreshes the summary cache and builds the document; only a failure to list
// the data directory is an error.
std::expected<nlohmann::json, std::error_code> build_analytics_summary(
    const IndexRequest& index, const TrainingProfile& profile, const strava::StravaActivityFacts& strava,
    const SummaryOptions& options);

}  // namespace torvi::analytics
