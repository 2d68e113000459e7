/*
 * Runs a request through the guard and logs the outcome with its duration. The path is first
 * reduced to a label from a fixed set, so route ids and query text stay out of the log line. The
 * label and the status then pick the level: warn for 5xx, debug for other errors and ordinary
 * routes, trace for successful calls to quiet ones.
 */
#include "app/app/http/request_log.hpp"

#include <algorithm>
#include <chrono>

#include "app/app/http/request_guard.hpp"
#include "app/app/http/request_host.hpp"
#include "app/support/log.hpp"

namespace torvi::http {
namespace {

// Keep the entries ordered by length. The lookup stops at the first entry longer than the path, so
// a short entry placed after a longer one would not be found.
constexpr std::string_view known_paths[] = {
    "/",
    "/pair",
    "/api/fan",
    "/api/pair",
    "/api/stop",
    "/api/routes",
    "/api/network",
    "/api/profile",
    "/api/sensors",
    "/api/workout",
    "/api/ble/scan",
    "/api/workouts",
    "/api/recordings",
    "/api/ble/connect",
    "/api/route/reset",
    "/strava/callback",
    "/api/routes/select",
    "/api/recording/end",
    "/api/recording/new",
    "/api/replay/ingest",
    "/api/strava/status",
    "/api/strava/avatar",
    "/api/strava/routes",
    "/api/ble/disconnect",
    "/api/profile/detect",
    "/api/recordings/gpx",
    "/api/workout/command",
    "/api/workouts/select",
    "/api/recording/start",
    "/api/recordings/data",
    "/api/update/download",
    "/api/recording/finish",
    "/api/strava/configure",
    "/api/strava/authorize",
    "/api/analytics/summary",
    "/api/strava/disconnect",
    "/api/strava/activities",
    "/api/recordings/download",
    "/api/strava/routes/import",
};

}  // namespace

std::string_view route_label(std::string_view path) {
  // The table is sorted by length, so only paths of the same length compare bytes.
  for (std::string_view known : known_paths) {
    if (known.size() > path.size()) break;
    if (known == path) return known;
  }
  // Table entries win over this pattern: "/api/routes/select" has already returned under its own
  // name, while "/api/routes/42" gets the shared label.
  if (path.size() >= 12 && path.starts_with("/api/routes/")) return "/api/routes/{id}";
  if (path.starts_with("/api/")) return "unknown API route";
  return "static";
}

bool is_quiet_route(std::string_view method, std::string_view label) {
  // Quiet whatever the method is; the routes below are quiet for GET alone, so a POST to
  // "/api/fan" is still logged at debug level.
  if (label == "static" || label == "/api/replay/ingest") return true;
  return method == "GET" && (label == "/api/sensors" || label == "/api/workout" || label == "/api/network" ||
                             label == "/api/fan" || label == "/api/strava/status");
}

boost::asio::awaitable<HttpResponse> log_http_request(const app::AppContext& context, HttpRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  // The label points at a string literal, not into the target, so it stays valid across the await
  // below whatever happens to the request.
  const std::string_view label = route_label(request_path(request.target));
  const char* client = is_loopback_peer(request.peer) ? "local" : "lan";
  // Copied because the guard gets the request by mutable access and the log lines need the method
  // afterwards.
  const std::string method = request.method;

  HttpResponse response = co_await guard_http_request(context, request);

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto elapsed_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  constexpr std::string_view target = "torvi::app::handlers";
  const auto status = response.status;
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
