/*
 * Reduces Strava's activity list to ride summaries and decides when cached ones may be reused. A
 * request starts with look_at_activity_cache; if that yields an ActivitySync, the list is read by
 * alternating athlete_activities_path and take_activity_page until the latter returns false, and
 * store_activity_sync takes the collected items. The revision in the ActivitySync ties the two
 * locked steps together, since the connection may change while the request is out. Functions that
 * take a StravaState do not lock it themselves.
 */
#include "app/strava/strava_activities.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "app/strava/strava_auth.hpp"
#include "app/support/time_text.hpp"
#include "app/support/utf8.hpp"

namespace torvi::strava {
namespace {

constexpr std::array<std::string_view, 8> ride_sports = {
    "Ride",      "MountainBikeRide", "EMountainBikeRide", "GravelRide",
    "EBikeRide", "VirtualRide",      "Handcycle",         "Velomobile"};
constexpr std::uint64_t min_moving_time_s = 30;
constexpr std::size_t max_name_chars = 120;
constexpr std::int64_t reuse_ms = 900000;
constexpr std::int64_t refresh_reuse_ms = 15000;
constexpr std::int64_t window_s = 7776000;  // 90 days
constexpr std::size_t activity_page_size = 100;
constexpr unsigned max_activity_pages = 10;
const StravaError activity_list_invalid{502, "Strava 返回的活动列表格式无效。"};

const nlohmann::json* member(const nlohmann::json& item, const char* key) {
  const auto found = item.find(key);
  return found == item.end() ? nullptr : &*found;
}

const std::string* text_member(const nlohmann::json& item, const char* key) {
  const auto* value = member(item, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-negative JSON integer; a number written with a point is no integer.
std::optional<std::uint64_t> count_member(const nlohmann::json& item, const char* key) {
  const auto* value = member(item, key);
  if (!value) return std::nullopt;
  // Tried first because is_number_integer is also true for unsigned values, and one above the
  // int64 maximum would not survive the signed read below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Zero counts as absent, so a ride without a measured value gets none instead of a 0.
std::optional<double> positive_member(const nlohmann::json& item, const char* key) {
  const auto* value = member(item, key);
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number <= 0) return std::nullopt;
  return number;
}

std::optional<std::string> ride_sport(const nlohmann::json& item) {
  const std::string* sport = text_member(item, "sport_type");
  // `type` is read only when `sport_type` is missing or no text; a `sport_type` outside the list
  // is final, even if `type` would name a ride.
  if (!sport) sport = text_member(item, "type");
  if (!sport || std::find(ride_sports.begin(), ride_sports.end(), *sport) == ride_sports.end()) {
    return std::nullopt;
  }
  return *sport;
}

std::optional<StravaActivitySummary> summarize(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto sport = ride_sport(item);
  if (!sport) return std::nullopt;
  const auto* id_value = member(item, "id");
  auto id = id_value ? json_id_string(*id_value) : std::nullopt;
  if (!id) return std::nullopt;
  const std::string* start_text = text_member(item, "start_date");
  const auto start_ms = start_text ? parse_rfc3339_ms(*start_text) : std::nullopt;
  if (!start_ms) return std::nullopt;
  // A missing or malformed moving time becomes 0 and so fails the minimum: 29 s is dropped, 30 s
  // is kept.
  const std::uint64_t moving_s = count_member(item, "moving_time").value_or(0);
  if (moving_s < min_moving_time_s) return std::nullopt;

  StravaActivitySummary summary{.id = std::move(*id), .sport_type = std::move(*sport), .start_ms = *start_ms};
  const std::string* name = text_member(item, "name");
  const std::string_view trimmed = name ? trim_unicode_space(*name) : std::string_view();
  // Cut by code points, not bytes, so a long Chinese name is not split inside a character; a
  // missing or blank name gets the default.
  summary.name = trimmed.empty() ? "Strava 骑行" : std::string(first_code_points(trimmed, max_name_chars));
  summary.date = format_local_time(*start_ms, "%Y-%m-%d");
  summary.moving_time_s = moving_s;
  summary.elapsed_time_s = count_member(item, "elapsed_time").value_or(moving_s);
  // Kilometres with two decimals: 12344 m gives 1234.4, rounded to 1234, then 12.34 km.
  if (const auto metres = positive_member(item, "distance"))
    summary.distance_km = std::round(*metres / 10) / 100;
  if (const auto climb = positive_member(item, "total_elevation_gain")) summary.climb_m = std::round(*climb);
  summary.np_power = positive_member(item, "weighted_average_watts");
  const auto* device_watts = member(item, "device_watts");
  // Average power is taken only beside a weighted average or when `device_watts` is the JSON value
  // true, because Strava also lists estimated watts for rides without a power meter.
  if (summary.np_power || (device_watts && *device_watts == true)) {
    summary.avg_power = positive_member(item, "average_watts");
  }
  summary.avg_hr = positive_member(item, "average_heartrate");
  summary.max_hr = positive_member(item, "max_heartrate");
  summary.work_kj = positive_member(item, "kilojoules");
  return summary;
}

bool can_read_activities(const Credentials& connection) {
  return connection.connected() && scopes_contain(connection.scopes, "activity:read_all");
}

void drop_stale_cache(StravaState& state, const std::filesystem::path& data_dir, std::int64_t now_ms) {
  if (state.activity_cache && !valid_activity_cache(state, now_ms)) remove_activity_cache(state, data_dir);
}

}  // namespace

std::vector<StravaActivitySummary> summarize_strava_activities(const nlohmann::json& list) {
  std::vector<StravaActivitySummary> summaries;
  if (!list.is_array()) return summaries;
  for (const auto& item : list) {
    // Entries that summarize refuses are skipped without an error, so the result may be shorter
    // than the list.
    if (auto summary = summarize(item)) summaries.push_back(std::move(*summary));
  }
  return summaries;
}

nlohmann::json activity_sync_facts_json(bool cached, std::size_t count, std::int64_t synced_at) {
  return {{"cached", cached}, {"count", count}, {"syncedAt", synced_at}};
}

std::optional<nlohmann::json> activity_cache_status_json(const StravaState& state, bool refresh,
                                                         std::int64_t now_ms) {
  const ActivityCache* cache = valid_activity_cache(state, now_ms);
  // A cache 20 s old still answers a plain request (20000 < 900000) but not a refresh (20000 >=
  // 15000). An age equal to the limit is already too old.
  if (!cache || now_ms - cache->synced_at >= (refresh ? refresh_reuse_ms : reuse_ms)) return std::nullopt;
  return activity_sync_facts_json(true, cache->activities.size(), cache->synced_at);
}

std::variant<nlohmann::json, StravaError, ActivitySync> look_at_activity_cache(
    StravaState& state, const std::filesystem::path& data_dir, bool refresh, std::int64_t now_ms) {
  drop_stale_cache(state, data_dir, now_ms);
  const Credentials& c = state.connection;
  if (!c.connected()) return not_connected_error(c);
  if (!scopes_contain(c.scopes, "activity:read_all"))
    return StravaError{403, "请先授权 Strava 读取骑行活动摘要。"};
  if (auto facts = activity_cache_status_json(state, refresh, now_ms)) return std::move(*facts);
  // Reading *athlete_id relies on the connected() test above.
  return ActivitySync{
      .client_id = c.client_id, .athlete_id = *c.athlete_id, .revision = state.connection_revision};
}

// For now_ms 1700000000000 the start is 1700000000 - 7776000 = 1692224000.
ActivityPaging start_activity_paging(std::int64_t now_ms) { return {.after_s = now_ms / 1000 - window_s}; }

std::string athlete_activities_path(const ActivityPaging& paging) {
  return fmt::format("/athlete/activities?after={}&per_page={}&page={}", paging.after_s, activity_page_size,
                     paging.page);
}

std::expected<bool, StravaError> take_activity_page(ActivityPaging& paging, const nlohmann::json& answer) {
  if (!answer.is_array()) return std::unexpected(activity_list_invalid);
  for (const auto& item : answer) {
    const auto found = item.find("id");
    const auto id = found != item.end() ? json_id_string(*found) : std::nullopt;
    // An item without a usable id cannot be compared, so it is kept here and dropped later by
    // summarize.
    if (id && !paging.seen_ids.insert(*id).second) continue;
    paging.items.push_back(item);
  }
  // Counts the whole answer, not the items kept, so a full page with repeats still leads on. It
  // must come before the increment: a full page 10 gives 10 < 10, which is false, and paging
  // stops.
  const bool more = answer.size() >= activity_page_size && paging.page < max_activity_pages;
  ++paging.page;
  return more;
}

std::expected<nlohmann::json, StravaError> store_activity_sync(StravaState& state,
                                                               const std::filesystem::path& data_dir,
                                                               const ActivitySync& sync,
                                                               const nlohmann::json& list,
                                                               std::int64_t synced_at) {
  // Checked here because summarize_strava_activities returns an empty vector for a non-array,
  // which would then replace the cache with an empty list.
  if (!list.is_array()) return std::unexpected(activity_list_invalid);
  auto summaries = summarize_strava_activities(list);
  // Puts the newest ride first; rides with equal start times keep their listed order.
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [](const StravaActivitySummary& a, const StravaActivitySummary& b) { return a.start_ms > b.start_ms; });
  // Read before take_sync moves the summaries away; the count is also answered when the connection
  // has changed and nothing is stored.
  const std::size_t count = summaries.size();
  if (state.connection_revision == sync.revision) {
    // A cache holds what Strava lists now: the sync replaces it.
    const auto take_sync = [&](ActivityCache& cache) {
      cache = ActivityCache{.client_id = sync.client_id,
                            .athlete_id = sync.athlete_id,
                            .synced_at = synced_at,
                            .activities = std::move(summaries)};
    };
    if (auto saved = save_activity_cache(state, data_dir, take_sync); !saved) {
      return std::unexpected(saved.error());
    }
  }
  return activity_sync_facts_json(false, count, synced_at);
}

StravaActivityFacts strava_activity_facts(StravaState& state, const std::filesystem::path& data_dir,
                                          std::int64_t now_ms) {
  drop_stale_cache(state, data_dir, now_ms);
  StravaActivityFacts facts;
  if (const ActivityCache* cache = valid_activity_cache(state, now_ms)) {
    facts.activities = cache->activities;
    facts.synced_at_ms = cache->synced_at;
  }
  const Credentials& c = state.connection;
  if (c.athlete_id) {
    for (const auto& [session_id, entry] : state.ledger.rides) {
      // Ledger entries carry their own owner, so rides of another athlete are left out, as are
      // entries without an activity id.
      if (entry.owner == *c.athlete_id && entry.activity_id)
        facts.linked_activity_ids.insert(*entry.activity_id);
    }
  }
  facts.connected = c.connected();
  facts.can_read_activities = can_read_activities(c);
  return facts;
}

StravaActivityFacts cached_strava_activities(StravaService& service) {
  // Held until the facts are built. The clock is read after the lock is taken, so time spent
  // waiting counts towards the cache's age.
  auto lock = lock_strava_state(service);
  return strava_activity_facts(service.state, service.config.data_dir, now_unix_ms());
}

}  // namespace torvi::strava
