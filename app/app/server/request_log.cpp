/*
 * Times the guard's work on a request and logs the outcome under a label from the route table
 * instead of the raw path. The label is chosen before the guard runs, and is_quiet_route looks it
 * up in the same table afterwards, so both functions must agree on how a route is named. Status
 * and quietness together pick the log level.
 */
#include "app/app/server/request_log.hpp"

#include <algorithm>
#include <chrono>

#include "app/app/handlers/route_table.hpp"
#include "app/app/http/request_host.hpp"
#include "app/app/server/request_guard.hpp"
#include "app/support/log.hpp"

namespace torvi::http {

using handlers::Match;
using handlers::Quiet;

std::string_view route_label(std::string_view path) {
  const auto table = handlers::route_table();
  // Exact routes come first, so a prefix cannot claim a path that has a label of its own. The
  // result is never a piece of the request's text.
  for (const handlers::ApiRoute& route : table) {
    if (route.match == Match::exact && route.labelled && route.path == path) return route.path;
  }
  for (const handlers::ApiRoute& route : table) {
    if (route.match == Match::prefix && !route.label.empty() && path.starts_with(route.path))
      return route.label;
  }
  if (path.starts_with(handlers::api_prefix)) return "unknown API route";
  return "static";
}

bool is_quiet_route(std::string_view method, std::string_view label) {
  if (label == "static") return true;
  return std::ranges::any_of(handlers::route_table(), [&](const handlers::ApiRoute& route) {
    // Mirrors route_label: an exact route is known by its path, a prefix route by its label. With
    // Quiet::on_get, a GET is quiet while a POST under the same label is not.
    const bool named =
        route.match == Match::exact ? route.labelled && route.path == label : route.label == label;
    return named && (route.quiet == Quiet::always || (route.quiet == Quiet::on_get && method == "GET"));
  });
}

boost::asio::awaitable<HttpResponse> log_http_request(const app::AppContext& context, HttpRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view label = route_label(request_path(request.target));
  const char* client = is_loopback_peer(request.peer) ? "local" : "lan";
  // Copied because the guard takes the request by mutable reference, and the log line is written
  // after it returns.
  const std::string method = request.method;

  HttpResponse response = co_await guard_http_request(context, request);
  if (response.status == client_gone_status) co_return response;  // nobody to answer

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto elapsed_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  constexpr std::string_view target = "torvi::app::handlers";
  const auto status = response.status;
  // A quiet route answering 200 is logged at trace, but the same route answering 404 rises to
  // debug.
  if (status >= 500 && status <= 599) {
    TORVI_LOG(warn, target, "HTTP request failed", {"method", method}, {"route", label}, {"client", client},
              {"status", status}, {"elapsed_ms", elapsed_ms});
  } else if (status >= 400 || !is_quiet_route(method, label)) {
    TORVI_LOG(debug, target, "HTTP request completed", {"method", method}, {"route", label},
              {"client", client}, {"status", status}, {"elapsed_ms", elapsed_ms});
  } else {
    TORVI_LOG(trace, target, "HTTP request completed", {"method", method}, {"route", label},
              {"client", client}, {"status", status}, {"elapsed_ms", elapsed_ms});
  }
  co_return response;
}

}  // namespace torvi::http
