// The rider's recent Strava rides: Strava's activity list reduced to compact
// summaries, the cache they are kept in, when a request may reuse it, and
// what the training analytics receive from it.
//
// The first look and the storing of a sync run under the Strava state lock
// (the caller holds it); the request between them goes out without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/strava/strava_error.hpp"
#include "app/strava/strava_records.hpp"
#include "app/strava/strava_service.hpp"
#include "app/strava/strava_state.hpp"

namespace torvi::strava {

struct StravaActivityFacts {
  std::vector<StravaActivitySummary> activities;  // newest first; empty without a valid cache
  std::optional<std::int64_t> synced_at_ms;
  std::set<std::string> linked_activity_ids;  // activities this program uploaded
  bool connected = false;
  bool can_read_activities = false;
};

// The summaries of the rides among Strava's activity list, in its order.
std::vector<StravaActivitySummary> summarize_strava_activities(const nlohmann::json& list);

// {"cached", "count", "syncedAt"}: what an activity request answers.
nlohmann::json activity_sync_facts_json(bool cached, std::size_t count, std::int64_t synced_at);

// The facts of a valid cache younger than 15 s (refresh) or 15 min; none otherwise.
std::optional<nlohmann::json> activity_cache_status_json(const StravaState& state, bool refresh,
                                                         std::int64_t now_ms);

// The connection a sync fetches for, noted before the state lock is released.
struct ActivitySync {
  std::string client_id;
  std::string athlete_id;
  std::uint64_t revision = 0;
};

// An activity request's look at the state: the cached facts, why no sync may
// run (not connected, no read scope), or the sync to run. A stale cache is
// deleted first.
std::variant<nlohmann::json, StravaError, ActivitySync> look_at_activity_cache(
    StravaState& state, const std::filesystem::path& data_dir, bool refresh, std::int64_t now_ms);

// The activity list read so far. Strava lists the activities after a time
// oldest first, 100 a page: the newest are on the last page.
struct ActivityPaging {
  std::int64_t after_s = 0;  // the start of the 90 days, Unix seconds
  unsigned page = 1;         // the page to fetch next
  nlohmann::json items = nlohmann::json::array();
  std::unordered_set<std::string> seen_ids;  // an activity listed on two pages counts once
};

// The paging of a sync that starts at `now_ms`.
ActivityPaging start_activity_paging(std::int64_t now_ms);

// Strava's path of the next page.
std::string athlete_activities_path(const ActivityPaging& paging);

// Takes one page's answer: true when another page is to be fetched (this one
// was full, and fewer than 10 were read), false when the list is complete,
// or the error of an answer that is no list.
std::expected<bool, StravaError> take_activity_page(ActivityPaging& paging, const nlohmann::json& answer);

// Turns Strava's answer into the cache, stored only while the connection is
// still the one of `sync`; the facts of the sync, or why it failed.
std::expected<nlohmann::json, StravaError> store_activity_sync(StravaState& state,
                                                               const std::filesystem::path& data_dir,
                                                               const ActivitySync& sync,
                                                               const nlohmann::json& list,
                                                               std::int64_t synced_at);

// What the analytics summary merges: the valid cache (a stale one is deleted),
// the rides this program uploaded for the connected athlete, and the connection.
StravaActivityFacts strava_activity_facts(StravaState& state, const std::filesystem::path& data_dir,
                                          std::int64_t now_ms);

// The same, under the service's state lock.
StravaActivityFacts cached_strava_activities(StravaService& service);

}  // namespace torvi::strava
