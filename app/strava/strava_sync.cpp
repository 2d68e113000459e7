/*
 * Answers requests for Strava activities, the route catalog and a single route, from what is
 * already stored where that will do and from Strava otherwise. The two list flows look at their
 * cache under the state lock, release it, then take a role in an in-flight slot: a leader pages
 * through Strava and publishes its result, and followers wait for that result. Network waits
 * happen without the state lock, so the connection may be replaced meanwhile; the connection
 * revision copied at the first look shows this. The single-route flow has no slot and goes from
 * the cheapest proof that its local copy is current to a full import.
 */
#include "app/strava/strava_sync.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "app/routes/route_library.hpp"
#include "app/routes/route_origin.hpp"
#include "app/strava/strava_activities.hpp"
#include "app/strava/strava_auth.hpp"
#include "app/strava/strava_client.hpp"
#include "app/strava/strava_route_catalog.hpp"
#include "app/strava/strava_route_import.hpp"
#include "app/support/files.hpp"
#include "app/support/log.hpp"
#include "app/support/time_text.hpp"

namespace torvi::strava {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr const char* activities_target = "torvi::strava::activities";
constexpr const char* routes_target = "torvi::strava::routes";

// Measured on the steady clock, so a change of the system time during a sync cannot distort the
// duration.
std::int64_t sync_elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Strava's activity list of the last 90 days, page by page, stored as the
// cache when the connection is unchanged.
awaitable<JsonResult> sync_activities(StravaService& service, const ActivitySync& sync,
                                      std::int64_t& lock_wait_ms) {
  const auto start = Clock::now();
  ActivityPaging paging = start_activity_paging(now_unix_ms());
  for (;;) {
    const JsonResult page =
        co_await strava_get_json(service, athlete_activities_path(paging), "athlete activities");
    // A failed page ends the sync before anything is stored, so the pages collected so far are
    // dropped and the failure becomes the result.
    if (!page) co_return page;
    const auto more = take_activity_page(paging, *page);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) break;
  }
  // Taken before the lock is requested, so that remote_ms covers the paging alone; the wait for
  // the lock is counted in lock_wait_ms.
  const std::int64_t remote_ms = sync_elapsed_ms(start);
  JsonResult facts;
  {
    auto lock = lock_strava_state(service);
    lock_wait_ms += lock.wait_ms;
    facts = store_activity_sync(service.state, service.config.data_dir, sync, paging.items, now_unix_ms());
  }
  if (facts) {
    TORVI_LOG(info, activities_target, "Synced Strava cycling activity summaries",
              {"count", (*facts)["count"].get<std::size_t>()}, {"lock_wait_ms", lock_wait_ms},
              {"remote_ms", remote_ms});
  }
  co_return facts;
}

// What a catalog sync needs of the connection, copied under the lock so that the sync can run
// without it. The revision belongs to the same moment as the ids.
struct CatalogSync {
  std::string client_id;
  std::string athlete_id;
  bool private_routes = false;
  std::uint64_t revision = 0;
};

// Collects the route list page by page, then builds the catalog and stores it under the lock. The
// caller gets the reply even when the catalog is not stored; `refresh` is only logged here.
awaitable<JsonResult> sync_route_catalog(StravaService& service, const CatalogSync& sync, bool refresh,
                                         std::int64_t& lock_wait_ms) {
  const auto start = Clock::now();
  RoutePaging paging;
  for (;;) {
    const JsonResult page =
        co_await strava_get_json(service, route_list_path(sync.athlete_id, paging.page), "route list");
    if (!page) co_return page;
    const auto more = take_route_page(paging, *page);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) break;
  }
  const std::int64_t remote_ms = sync_elapsed_ms(start);
  RouteCatalog catalog{.client_id = sync.client_id,
                       .athlete_id = sync.athlete_id,
                       .private_routes = sync.private_routes,
                       .synced_at = now_unix_ms(),
                       .routes = std::move(paging.routes)};
  // The reply and the count are taken now because take_sync moves the catalog away; read
  // afterwards, its routes could be gone.
  nlohmann::json reply = route_catalog_status_json(catalog);
  const std::size_t count = catalog.routes.size();
  {
    auto lock = lock_strava_state(service);
    lock_wait_ms += lock.wait_ms;
    // After a change of connection the catalog belongs to the earlier one and must not become the
    // cache of the new one.
    if (service.state.connection_revision == sync.revision) {
      // A catalog holds what Strava lists now: the sync replaces it.
      const auto take_sync = [&catalog](RouteCatalog& stored) { stored = std::move(catalog); };
      save_route_catalog(service.state, service.config.data_dir, take_sync);
    }
  }
  TORVI_LOG(info, routes_target, "Synchronized Strava route catalog", {"routes", count}, {"refresh", refresh},
            {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms});
  co_return reply;
}

}  // namespace

// A look at the cache ends in one of three ways: facts to return, an error, or an ActivitySync
// that describes the sync to run. Only the last one goes on to the slot, after the lock is
// released.
awaitable<JsonResult> request_strava_activities(StravaService& service, bool refresh) {
  for (;;) {
    // Starts at zero in each round and adds up the waits of that round: 3 ms at the first look, 2
    // ms at the leader's second look and 5 ms before storing are logged as 10.
    std::int64_t lock_wait_ms = 0;
    ActivitySync sync;
    {
      auto lock = lock_strava_state(service);
      lock_wait_ms += lock.wait_ms;
      auto look = look_at_activity_cache(service.state, service.config.data_dir, refresh, now_unix_ms());
      if (auto* facts = std::get_if<nlohmann::json>(&look)) {
        TORVI_LOG(debug, activities_target, "Using cached Strava cycling activity summaries",
                  {"cached", true}, {"refresh", refresh}, {"lock_wait_ms", lock_wait_ms});
        co_return std::move(*facts);
      }
      if (auto* error = std::get_if<StravaError>(&look)) co_return std::unexpected(*error);
      sync = std::get<ActivitySync>(look);
    }
    auto role = service.activities_slot.begin(sync.revision);
    if (auto* leader = std::get_if<InflightSlot<JsonResult>::Leader>(&role)) {
      {
        auto lock = lock_strava_state(service);
        lock_wait_ms += lock.wait_ms;
        if (service.state.connection_revision == sync.revision) {
          // Another request may have synced while this one waited for the lock.
          if (auto facts = activity_cache_status_json(service.state, refresh, now_unix_ms())) {
            co_return leader->publish(std::move(*facts));
          }
        }
      }
      // A failure is published like a success, so followers receive the same error instead of each
      // repeating the requests.
      JsonResult result = co_await sync_activities(service, sync, lock_wait_ms);
      co_return leader->publish(std::move(result));
    }
    const auto wait_start = Clock::now();
    auto shared = co_await std::get<InflightSlot<JsonResult>::Follower>(role).wait();
    if (!shared) continue;  // the leader's request ended without a result: start over
    TORVI_LOG(info, activities_target, "Reused in-flight Strava cycling activity sync", {"coalesced", true},
              {"lock_wait_ms", lock_wait_ms}, {"wait_ms", sync_elapsed_ms(wait_start)});
    co_return std::move(*shared);
  }
}

awaitable<JsonResult> serve_strava_route_catalog(StravaService& service, bool refresh) {
  for (;;) {
    std::int64_t lock_wait_ms = 0;
    CatalogSync sync;
    {
      auto lock = lock_strava_state(service);
      lock_wait_ms += lock.wait_ms;
      StravaState& state = service.state;
      const std::int64_t now_ms = now_unix_ms();
      // Both validity checks use the same now_ms, so a catalog kept here cannot expire before the
      // next check. On a refresh a valid catalog stays in place, and a sync that fails leaves it
      // there.
      if (state.route_catalog && !valid_route_catalog(state, now_ms)) {
        remove_route_catalog(state, service.config.data_dir);
      }
      if (const RouteCatalog* catalog = valid_route_catalog(state, now_ms); catalog && !refresh) {
        TORVI_LOG(debug, routes_target, "Using cached Strava route catalog",
                  {"routes", catalog->routes.size()}, {"lock_wait_ms", lock_wait_ms});
        co_return nlohmann::json(route_catalog_status_json(*catalog));
      }
      const Credentials& c = state.connection;
      // Must come before the copy below, which dereferences athlete_id without a check of its own.
      if (!c.connected()) co_return std::unexpected(not_connected_error(c));
      sync = {.client_id = c.client_id,
              .athlete_id = *c.athlete_id,
              .private_routes = scopes_contain(c.scopes, "read_all"),
              .revision = state.connection_revision};
    }
    auto role = service.route_catalog_slot.begin(sync.revision);
    if (auto* leader = std::get_if<InflightSlot<JsonResult>::Leader>(&role)) {
      // A refresh skips this second look, since a stored catalog must not answer it. Otherwise
      // another leader may have stored one between the first look and this role.
      if (!refresh) {
        auto lock = lock_strava_state(service);
        lock_wait_ms += lock.wait_ms;
        // The pointer leads into the shared state, so the reply is built from it while the lock is
        // still held.
        const RouteCatalog* catalog = valid_route_catalog(service.state, now_unix_ms());
        if (service.state.connection_revision == sync.revision && catalog) {
          co_return leader->publish(nlohmann::json(route_catalog_status_json(*catalog)));
        }
      }
      JsonResult result = co_await sync_route_catalog(service, sync, refresh, lock_wait_ms);
      co_return leader->publish(std::move(result));
    }
    const auto wait_start = Clock::now();
    auto shared = co_await std::get<InflightSlot<JsonResult>::Follower>(role).wait();
    // No result came from the leader; the next round reads the cache and the connection afresh, so
    // it does not go on with an old revision.
    if (!shared) continue;
    TORVI_LOG(debug, routes_target, "Reused in-flight Strava route catalog sync", {"coalesced", true},
              {"lock_wait_ms", lock_wait_ms}, {"wait_ms", sync_elapsed_ms(wait_start)});
    co_return std::move(*shared);
  }
}

// Tries three ways in order of cost: a local copy that the cached catalog confirms needs no
// request, one that the route's summary confirms needs one, and a full import needs the summary
// and the streams.
awaitable<std::expected<routes::Route, StravaError>> fetch_strava_route(StravaService& service,
                                                                        nlohmann::json id) {
  const auto id_text = json_id_string(id);
  if (!id_text) co_return std::unexpected(StravaError{400, "找不到这条 Strava 路线。"});
  const std::string route_id = strava_route_id(*id_text);
  std::optional<routes::Route> copy;
  // A file that cannot be read is no error here: `copy` stays empty and the route is imported
  // again.
  if (auto text =
          read_file(imported_route_path(service.config.data_dir, route_id), routes::max_route_file_bytes)) {
    copy = usable_route_copy(*text, route_id);
  }
  if (copy) {
    bool listed = false;
    {
      // The lock covers only the comparison with the catalog; reading the file and preparing the
      // route stay outside it.
      auto lock = lock_strava_state(service);
      const RouteCatalog* catalog = valid_route_catalog(service.state, now_unix_ms());
      listed = catalog && catalog_confirms_copy(*catalog, *id_text, copy->extra);
    }
    if (listed) {
      routes::prepare_route(*copy);
      TORVI_LOG(debug, routes_target, "Loaded imported Strava route", {"source", "catalog cache"});
      co_return std::move(*copy);
    }
  }
  const JsonResult summary_answer = co_await strava_get_json(service, "/routes/" + *id_text, "route summary");
  // Without a summary the request fails even if a local copy exists, because nothing has confirmed
  // that copy.
  if (!summary_answer) co_return std::unexpected(summary_answer.error());
  const auto summary = parse_strava_route(*summary_answer);
  // The answer must describe the very route that was asked for; another id is refused like a route
  // that cannot be parsed.
  if (!summary || summary->id != *id_text) {
    co_return std::unexpected(StravaError{422, "这条 Strava 路线不是可导入的骑行路线。"});
  }
  // A summary without an update time cannot confirm the copy, so the route is then imported in
  // full.
  if (copy && summary->updated_at && route_copy_is_current(copy->extra, *summary->updated_at)) {
    routes::prepare_route(*copy);
    TORVI_LOG(debug, routes_target, "Loaded imported Strava route", {"source", "verified cache"});
    co_return std::move(*copy);
  }
  const JsonResult streams =
      co_await strava_get_json(service, "/routes/" + *id_text + "/streams", "route streams");
  if (!streams) co_return std::unexpected(streams.error());
  auto route = route_from_streams(*streams, *summary, service.config.web_base());
  if (!route) co_return std::unexpected(route.error());
  // Written before prepare_route, so the file holds the route as imported; copies read back are
  // prepared on each load above. A failed write fails the request, although the route is complete
  // in memory.
  if (auto written = write_imported_route(service.config.data_dir, *route); !written) {
    co_return std::unexpected(written.error());
  }
  routes::prepare_route(*route);
  TORVI_LOG(info, routes_target, "Imported Strava route", {"points", route->track.size()});
  co_return std::move(*route);
}

}  // namespace torvi::strava
