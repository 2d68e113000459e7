// The request guard: every request passes here before any handler. It refuses
// foreign Host headers and cross-site API calls, tells local clients from LAN
// clients, renders handler errors, and stamps the fixed headers on every reply
// it lets through.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"
#include "app/app/http/http_request.hpp"

namespace torvi::http {

// The map-tile service whose image hosts the interface loads route maps from.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https://*.tile.openstreetmap.org https://*.openstreetmap.org; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Inserts the nine fixed headers, replacing same-named ones.
void add_fixed_headers(HttpResponse& response);

boost::asio::awaitable<HttpResponse> guard_http_request(const app::AppContext& context, HttpRequest& request);

}  // namespace torvi::http
