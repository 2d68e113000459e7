/*
 * Splits the analytics summary into a copying step and a building step. The first takes plain
 * values out of the ride runtime, so the second can work from its arguments alone, without the
 * runtime or its lock.
 */
#include "app/app/handlers/analytics_routes.hpp"

#include "app/analytics/analytics_summary.hpp"
#include "app/analytics/calendar.hpp"
#include "app/support/json_text.hpp"

namespace torvi::handlers {

AnalyticsInputs analytics_inputs(const app::RideRuntime& ride) {
  AnalyticsInputs inputs;
  inputs.index.data_dir = ride.data_dir;
  for (const auto& [id, route] : ride.routes) inputs.index.route_names.emplace(id, route.name);
  inputs.index.default_route_id = ride.active_route_id;
  const auto& recorder = ride.recorder;
  // A finished session still counts while it waits to be saved or discarded.
  if (!recorder.session_id.empty() && (!recorder.finished || recorder.pending_save)) {
    // Left unset without a session, or once a finished one no longer waits to be saved.
    inputs.index.active_session_id = recorder.session_id;
  }
  inputs.profile = analytics::training_profile(ride.profile);
  // Taken from the derived profile, so the index and the summary work with the same FTP.
  inputs.index.ftp = inputs.profile.ftp;
  return inputs;
}

std::expected<http::HttpResponse, http::ApiError> analytics_summary_reply(
    const AnalyticsInputs& inputs, const strava::StravaActivityFacts& strava,
    std::optional<std::int64_t> days, bool power_only, std::int64_t now_ms) {
  const auto today = analytics::local_date_of(now_ms);
  // If no local date can be derived from `now_ms`, a default-constructed date is used and the
  // request still goes on.
  const analytics::SummaryOptions options{.window_days = analytics::summary_window_days(days),
                                          .power_only = power_only,
                                          .today = today.value_or(analytics::Date{})};
  const auto document = analytics::build_analytics_summary(inputs.index, inputs.profile, strava, options);
  // Its only file error is the data directory's listing.
  if (!document)
    return std::unexpected(http::local_storage_error(document.error(), inputs.index.data_dir.string()));
  return http::json_response(compact_json(*document));
}

}  // namespace torvi::handlers
