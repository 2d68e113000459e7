// The Strava routes: status, avatar, authorize, callback, configure,
// disconnect, the activity sync, the route catalog and route import. Each
// answers 404 for another method or, for a POST, without the JSON content type.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app/handlers/route_table.hpp"

namespace torvi::handlers {

// GET /api/strava/status: the connection status document.
boost::asio::awaitable<Reply> get_strava_status(RouteCall& call);
// GET /api/strava/avatar: the athlete's picture; 404 when there is none to show.
boost::asio::awaitable<Reply> get_strava_avatar(RouteCall& call);
// POST /api/strava/authorize: the address of Strava's (or the broker's) authorization page (local computer
// only).
boost::asio::awaitable<Reply> post_strava_authorize(RouteCall& call);
// GET /strava/callback: finishes an authorization and sends the browser to "/?strava=" and its outcome.
boost::asio::awaitable<Reply> get_strava_callback(RouteCall& call);
// POST /api/strava/configure: stores the rider's own Strava application.
boost::asio::awaitable<Reply> post_strava_configure(RouteCall& call);
// POST /api/strava/disconnect: forgets the connection and the Strava files (local computer only).
boost::asio::awaitable<Reply> post_strava_disconnect(RouteCall& call);
// GET /api/strava/activities: the facts of the activity summaries, synced when not recent (refresh=1: 15 s).
boost::asio::awaitable<Reply> get_strava_activities(RouteCall& call);
// GET /api/strava/routes: the rider's Strava routes, cached a day unless refresh=1.
boost::asio::awaitable<Reply> get_strava_routes(RouteCall& call);
// POST /api/strava/routes/import: adds the Strava route of the body's id to the route library.
boost::asio::awaitable<Reply> post_strava_route_import(RouteCall& call);

}  // namespace torvi::handlers
