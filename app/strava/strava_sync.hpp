// The flows that fetch the rider's data from Strava: the activity summaries
// of the last 90 days, the route catalog, and one route for the library.
// Each copies what it needs under the Strava state lock, calls Strava
// without it, and stores its result only for the connection it started
// with; identical syncs of one connection share one call.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/routes/route.hpp"
#include "app/strava/strava_error.hpp"
#include "app/strava/strava_service.hpp"

namespace torvi::strava {

// The facts of the activity cache: reused when young enough (15 s with
// `refresh`, else 15 min), otherwise after a sync.
boost::asio::awaitable<JsonResult> request_strava_activities(StravaService& service, bool refresh);

// {"routes", "syncedAt"}: the valid catalog unless `refresh`, else a new sync.
boost::asio::awaitable<JsonResult> serve_strava_route_catalog(StravaService& service, bool refresh);

// The Strava route `id` (a JSON text or integer) ready for the library: the
// imported copy when it is current, else built from Strava's streams and
// written to "strava-routes" first.
boost::asio::awaitable<std::expected<routes::Route, StravaError>> fetch_strava_route(StravaService& service,
                                                                                     nlohmann::json id);

}  // namespace torvi::strava
