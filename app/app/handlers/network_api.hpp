// The network API for the computer's own browser (the saved port, starting
// and stopping LAN sharing, pairing codes) and the pairing request of LAN
// browsers. The guard decides who reaches them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"
#include "app/app/handlers/route_table.hpp"

namespace torvi::handlers {

// GET /api/network: the network state document; POST {"action": "port" |
// "invite" | "disable"}: acts, then answers the document afresh.
boost::asio::awaitable<Reply> handle_network_request(RouteCall& call);

// POST /api/pair {"code"} from a LAN browser: 204 with the session cookie, or 403.
boost::asio::awaitable<Reply> handle_pair_request(http::HttpRequest& request, const app::AppContext& context);

// {"code", "enabled", "port", "remaining", "savedPort", "urls"}, keys in this order.
Reply network_state_json(const app::AppContext& context);

}  // namespace torvi::handlers
