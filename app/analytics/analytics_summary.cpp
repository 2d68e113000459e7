#include "app/analytics/analytics_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ranges>

#include "app/analytics/intensity.hpp"
#include "app/analytics/power_profile.hpp"
#include "app/analytics/training_load.hpp"
#include "app/support/json_null.hpp"
#include "app/support/number_text.hpp"

namespace torvi::analytics {

namespace {

constexpr int min_window_days = 14;
constexpr int max_window_days = 365;
// A Strava activity starting this close to a local ride is that ride's upload.
constexpr std::int64_t duplicate_start_ms = 120'000;
constexpr std::uint64_t min_efficiency_ride_s = 900;
constexpr std::size_t always_listed_rides = 20;
constexpr std::size_t max_listed_rides = 200;

struct Counts {
  std::uint64_t local = 0;
  std::uint64_t strava = 0;
  std::uint64_t deduped = 0;
  std::uint64_t filtered_out = 0;
};

std::optional<double> shown_power(const AnalyticsActivity& ride) {
  return ride.np_power ? ride.np_power : ride.avg_power;
}

bool has_power(const std::optional<double>& avg, const std::optional<double>& np) { return avg || np; }

// Local rides and Strava activities alike get their load and efficiency from the same figures.
void add_with_load(std::vector<AnalyticsActivity>& merged, AnalyticsActivity activity,
                   const TrainingProfile& profile) {
  activity.tss =
      ride_tss(activity.duration_s, activity.avg_power, activity.np_power, activity.avg_hr, profile);
  activity.ef = ride_efficiency(activity.avg_power, activity.np_power, activity.avg_hr);
  merged.push_back(std::move(activity));
}

std::vector<AnalyticsActivity> merge(std::span<const CachedRide> rides, const TrainingProfile& profile,
                                     const strava::StravaActivityFacts& strava, bool power_only,
                                     Counts& counts) {
  std::vector<AnalyticsActivity> merged;
  std::vector<std::int64_t> local_starts;
  local_starts.reserve(rides.size());
  for (const auto& ride : rides) {
    local_starts.push_back(ride.start_ms);
    const auto date = parse_date(ride.date);
    if (!date) continue;
    if (power_only && !has_power(ride.avg_power, ride.np_power)) {
      ++counts.filtered_out;
      continue;
    }
    add_with_load(merged,
                  AnalyticsActivity{.id = ride.session_id,
                                    .name = ride.route_name,
                                    .source = "local",
                                    .start_ms = ride.start_ms,
                                    .date = *date,
                                    .duration_s = ride.duration_s,
                                    .distance_km = ride.distance_km,
                                    .climb_m = ride.climb_m,
                                    .avg_power = ride.avg_power,
                                    .np_power = ride.np_power,
                                    .avg_hr = ride.avg_hr,
                                    .work_kj = ride.work_kj},
                  profile);
    ++counts.local;
  }
  std::sort(local_starts.begin(), local_starts.end());

  for (const auto& activity : strava.activities) {
    const auto near = std::lower_bound(local_starts.begin(), local_starts.end(),
                                       activity.start_ms < INT64_MIN + duplicate_start_ms
                                           ? INT64_MIN
                                           : activity.start_ms - duplicate_start_ms);
    const bool near_local =
        near != local_starts.end() && static_cast<__int128>(*near) - activity.start_ms <= duplicate_start_ms;
    if (near_local || strava.linked_activity_ids.contains(activity.id)) {
      ++counts.deduped;
      continue;
    }
    const auto date = parse_date(activity.date);
    if (!date) continue;
    if (power_only && !has_power(activity.avg_power, activity.np_power)) {
      ++counts.filtered_out;
      continue;
    }
    add_with_load(merged,
                  AnalyticsActivity{.id = "strava-" + activity.id,
                                    .name = activity.name,
                                    .source = "strava",
                                    .strava_activity_id = activity.id,
                                    .start_ms = activity.start_ms,
                                    .date = *date,
                                    .duration_s = activity.moving_time_s,
                                    .distance_km = activity.distance_km,
                                    .climb_m = activity.climb_m,
                                    .avg_power = activity.avg_power,
                                    .np_power = activity.np_power,
                                    .avg_hr = activity.avg_hr,
                                    .work_kj = activity.work_kj.value_or(0.0)},
                  profile);
    ++counts.strava;
  }
  std::stable_sort(merged.begin(), merged.end(), [](const AnalyticsActivity& a, const AnalyticsActivity& b) {
    return a.start_ms > b.start_ms;
  });
  return merged;
}

std::optional<double> mean_ef(const std::vector<double>& efs) {
  if (efs.empty()) return std::nullopt;
  double sum = 0.0;
  for (double ef : efs) sum += ef;
  return round_half_up(sum / static_cast<double>(efs.size()), 100.0);
}

nlohmann::json efficiency_json(std::span<const AnalyticsActivity> newest_first, Date today,
                               Date window_start) {
  const Date points_start = std::min(window_start, today - std::chrono::days{89});
  const Date recent_start = today - std::chrono::days{27};
  const Date previous_start = today - std::chrono::days{89};
  nlohmann::json points = nlohmann::json::array();
  std::vector<double> recent;
  std::vector<double> previous;
  for (const auto& ride : std::views::reverse(newest_first)) {
    if (ride.duration_s < min_efficiency_ride_s || !ride.ef) continue;
    if (ride.date >= points_start) {
      points.push_back({{"avgHr", finite_or_null(ride.avg_hr)},
                        {"date", date_text(ride.date)},
                        {"ef", finite_or_null(*ride.ef)},
                        {"name", ride.name},
                        {"np", finite_or_null(shown_power(ride))},
                        {"source", ride.source},
                        {"stravaActivityId", json_or_null(ride.strava_activity_id)}});
    }
    if (ride.date >= recent_start) {
      recent.push_back(*ride.ef);
    } else if (ride.date >= previous_start) {
      previous.push_back(*ride.ef);
    }
  }
  const auto recent_ef = mean_ef(recent);
  const auto previous_ef = mean_ef(previous);
  std::optional<double> trend;
  if (recent_ef && previous_ef && *previous_ef > 0.0) {
    trend = round_half_up((*recent_ef - *previous_ef) / *previous_ef * 100.0, 10.0);
  }
  return {{"points", std::move(points)},
          {"prev8wEf", finite_or_null(previous_ef)},
          {"recent4wEf", finite_or_null(recent_ef)},
          {"trendPct", finite_or_null(trend)}};
}

nlohmann::json recent_activities_json(std::span<const AnalyticsActivity> newest_first, Date window_start) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < newest_first.size() && list.size() < max_listed_rides; ++i) {
    const auto& ride = newest_first[i];
    if (i >= always_listed_rides && ride.date < window_start) continue;
    list.push_back({{"avgHr", finite_or_null(ride.avg_hr)},
                    {"climbM", finite_or_null(ride.climb_m)},
                    {"date", date_text(ride.date)},
                    {"distanceKm", finite_or_null(round_half_up(ride.distance_km, 100.0))},
                    {"durationS", ride.duration_s},
                    {"ef", finite_or_null(ride.ef)},
                    {"id", ride.id},
                    {"name", ride.name},
                    {"np", finite_or_null(shown_power(ride))},
                    {"source", ride.source},
                    {"stravaActivityId", json_or_null(ride.strava_activity_id)},
                    {"tss", finite_or_null(ride.tss)},
                    {"workKj", finite_or_null(round_half_up(ride.work_kj, 10.0))}});
  }
  return list;
}

}  // namespace

int summary_window_days(std::optional<std::int64_t> days) {
  return static_cast<int>(
      std::clamp<std::int64_t>(days.value_or(default_window_days), min_window_days, max_window_days));
}

nlohmann::json summary_document(std::span<const CachedRide> rides, const TrainingProfile& profile,
                                const strava::StravaActivityFacts& strava, const SummaryOptions& options) {
  Counts counts;
  const auto merged = merge(rides, profile, strava, options.power_only, counts);
  const Date window_start = options.today - std::chrono::days{options.window_days - 1};
  return {{"counts",
           {{"filteredOut", counts.filtered_out},
            {"localRides", counts.local},
            {"stravaDeduped", counts.deduped},
            {"stravaRides", counts.strava},
            {"totalRides", merged.size()}}},
          {"efficiency", efficiency_json(merged, options.today, window_start)},
          {"pmc", pmc_json(build_pmc(merged, options.today, options.window_days))},
          {"powerOnly", options.power_only},
          {"powerProfile",
           power_profile_json(build_power_profile(rides, options.today, profile.weight), profile.weight)},
          {"recentActivities", recent_activities_json(merged, window_start)},
          {"strava",
           {{"canReadActivities", strava.can_read_activities},
            {"connected", strava.connected},
            {"syncedAt", json_or_null(strava.synced_at_ms)}}},
          {"tid", intensity_json(recent_intensity(rides, options.today))},
          {"windowDays", options.window_days}};
}

std::expected<nlohmann::json, std::error_code> build_analytics_summary(
    const IndexRequest& index, const TrainingProfile& profile, const strava::StravaActivityFacts& strava,
    const SummaryOptions& options) {
  const auto rides = refresh_analytics_index(index);
  if (!rides) return std::unexpected(rides.error());
  return summary_document(*rides, profile, strava, options);
}

}  // namespace torvi::analytics
