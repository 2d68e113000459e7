// The API dispatcher: the last common step of every request the guard lets
// through. It reads POST bodies under their size limit, decodes the query,
// picks the route by method and exact path, and answers the embedded web
// files, the stop request and the refusals of the route rules itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/http/http_request.hpp"

namespace torvi::handlers {

using QueryMap = std::unordered_map<std::string, std::string>;

// Decodes a query as application/x-www-form-urlencoded; the last value of a key wins.
QueryMap parse_query(std::string_view query);

// True for "1" and, ignoring case, "true".
bool query_flag(const std::optional<std::string_view>& value);

// A whole decimal number with an optional sign, or none.
std::optional<std::int64_t> query_i64(const std::optional<std::string_view>& value);

// The path with every leading "/api/routes/" removed.
std::string_view route_id_from_path(std::string_view path);

// 1 for "strava-" ids, 2 for "gpx-" ids, 0 for built-in routes.
std::uint8_t route_file_kind(std::string_view route_id);

boost::asio::awaitable<std::expected<http::HttpResponse, http::ApiError>> dispatch_api_request(
    http::HttpRequest& request, const app::AppContext& context);

}  // namespace torvi::handlers
