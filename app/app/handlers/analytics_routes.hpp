// The analytics summary route's work outside the HTTP engine.
//
// The handler copies what the summary needs under the ride runtime's lock
// (`analytics_inputs`), releases it, and runs `analytics_summary_reply` on the
// blocking-task pool: that reads every ride summary (recomputing changed
// rides) and builds the document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "app/analytics/analytics_index.hpp"
#include "app/analytics/ride_summary.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/ride_runtime.hpp"
#include "app/strava/strava_activities.hpp"

namespace torvi::handlers {

struct AnalyticsInputs {
  analytics::IndexRequest index;
  analytics::TrainingProfile profile;
};

// The data directory, route names, active route and session, and the
// training profile of the runtime. The caller holds the lock.
AnalyticsInputs analytics_inputs(const app::RideRuntime& ride);

// 200 with the summary document, or the storage error of listing the data directory.
std::expected<http::HttpResponse, http::ApiError> analytics_summary_reply(
    const AnalyticsInputs& inputs, const strava::StravaActivityFacts& strava,
    std::optional<std::int64_t> days, bool power_only, std::int64_t now_ms);

}  // namespace torvi::handlers
