// The one catch-all request handler: labels the route, runs the guard and
// writes one completion line, at trace level for the interface's polling so
// ordinary logs stay quiet.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"
#include "app/app/http/http_request.hpp"

namespace torvi::http {

// The path of a route named for the log, the name of the prefix route that
// takes it, "unknown API route" for other API paths, or "static".
std::string_view route_label(std::string_view path);

// Routes whose successful completions are logged at trace level: "static"
// and the routes the table marks quiet for `method`.
bool is_quiet_route(std::string_view method, std::string_view label);

boost::asio::awaitable<HttpResponse> log_http_request(const app::AppContext& context, HttpRequest& request);

}  // namespace torvi::http
