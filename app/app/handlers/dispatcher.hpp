// The API dispatcher: the last common step of every request the guard lets
// through. It picks the route from the route table, reads POST bodies under
// the route's size limit, decodes the query, applies the route's feature
// switches and access rule, and runs its handler: a command that bears an id
// (`command_header`) once, recording it when it is carried out, and every
// answer lists the ids carried out (`carried_out_header`). Requests no route
// takes get the embedded web files, 404 or 405, decided here alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app/app_context.hpp"
#include "app/app/handlers/route_table.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/http/http_request.hpp"

namespace torvi::handlers {

// The id a page's command bears (`app::is_command_id`), and the ids of the
// commands carried out, oldest first, separated by commas: read before the
// state the answer gives, so an id listed is a change that state shows.
inline constexpr std::string_view command_header = "X-Torvi-Command";
inline constexpr std::string_view carried_out_header = "X-Torvi-Carried-Out";

// True for "1" and, ignoring case, "true".
bool query_flag(const std::optional<std::string_view>& value);

// A whole decimal number with an optional sign, or none.
std::optional<std::int64_t> query_i64(const std::optional<std::string_view>& value);

// The path with every leading route detail prefix removed: the route id.
std::string_view route_id_from_path(std::string_view path);

// The answer to a request that no route takes: for GET the embedded file of
// that path, else 404; for every other method 405. All empty but the file.
http::HttpResponse unrouted_reply(std::string_view method, std::string_view path);

// The embedded file of `path` (GET only), or an empty 404.
http::HttpResponse static_file_reply(std::string_view path);

boost::asio::awaitable<std::expected<http::HttpResponse, http::ApiError>> dispatch_api_request(
    http::HttpRequest& request, const app::AppContext& context);

// Answers a guard-stage route (one the guard serves before it tells local
// from LAN clients): its feature switches, access rule and handler. Such a
// handler reads any body itself.
boost::asio::awaitable<std::expected<http::HttpResponse, http::ApiError>> answer_guard_route(
    const ApiRoute& route, http::HttpRequest& request, const app::AppContext& context);

}  // namespace torvi::handlers
