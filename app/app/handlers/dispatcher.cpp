#include "app/app/handlers/dispatcher.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app/http/request_host.hpp"
#include "app/app/web_assets.hpp"
#include "app/routes/route_catalog.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/utf8.hpp"

namespace torvi::handlers {
namespace {

using http::ApiError;
using http::HttpResponse;
using Reply = std::expected<HttpResponse, ApiError>;

constexpr std::size_t body_limit = 131'072;
constexpr std::size_t gpx_import_limit = 8'388'608;
constexpr std::string_view gpx_import_path = "/api/routes/import-gpx";

HttpResponse empty_reply(std::uint16_t status) {
  HttpResponse response;
  response.status = status;
  return response;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

// Paths served by the state commands once their handlers exist.
bool is_state_command_path(std::string_view path) {
  static constexpr std::string_view paths[] = {
      "/api/profile",       "/api/routes/select",   "/api/routes/delete",
      "/api/route/reset",   "/api/recording/new",   "/api/recording/start",
      "/api/recording/end", "/api/workouts/select", "/api/workout/command"};
  return std::find(std::begin(paths), std::end(paths), path) != std::end(paths);
}

// The request JSON of a POST body: null when empty or not JSON.
ordered_json request_json(std::string_view body) {
  if (body.empty()) return nullptr;
  auto parsed = parse_json_strict(body);
  if (parsed) return std::move(*parsed);
  TORVI_LOG(debug, "torvi::app::handlers", "Could not parse request JSON", {"line", parsed.error().line},
            {"column", parsed.error().column});
  return nullptr;
}

// Sends the stop 50 ms after the reply has gone out.
boost::asio::awaitable<void> delayed_shutdown_task(app::StopSignal stop) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await timer.async_wait(boost::asio::use_awaitable);
  stop.request_stop();
}

Reply stop_request(const http::HttpRequest& request, const app::AppContext& context, bool local) {
  const bool honoured = local &&
                        http::header_value_str(request.headers, "content-type") == "application/json" &&
                        std::none_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
                          return h.name.size() == 14 && std::equal(h.name.begin(), h.name.end(), "sec-fetch-site",
                                                                   [](unsigned char a, unsigned char b) {
                                                                     return std::tolower(a) == b;
                                                                   });
                        });
  if (!honoured) return empty_reply(403);
  auto task = delayed_shutdown_task(context.stop);
  boost::asio::co_spawn(context.executor, std::move(task), boost::asio::detached);
  return empty_reply(204);
}

Reply strava_route(std::string_view method, std::string_view path, const app::AppContext& context, bool local,
                   bool same_origin) {
  if (!context.features.strava) return empty_reply(404);
  if (path == "/api/strava/activities" && !context.features.fitness_trends) return empty_reply(404);
  if (method == "GET" && (path == "/strava/callback" || path == "/api/strava/authorize") && !local) {
    return empty_reply(403);
  }
  if (!same_origin) return empty_reply(403);
  if (context.replay && path != "/api/strava/status") return empty_reply(403);
  return empty_reply(404);  // the Strava integration is not part of this build
}

// GET routes answered from the ride runtime, built under its lock.
Reply ride_state_route(std::string_view path, const app::AppContext& context) {
  auto ride = app::lock_ride_runtime(*context.ride_runtime);
  if (path == "/api/routes") {
    const nlohmann::json document = {{"activeRouteId", ride->active_route_id},
                                     {"routes", routes::route_catalog_json(ride->routes, ride->default_route_id)}};
    return http::json_response(compact_json(document));
  }
  if (path == "/api/profile") return http::json_response(compact_json(ride->profile));
  if (path.starts_with("/api/routes/")) {
    const auto found = ride->routes.find(route_id_from_path(path));
    return routes::route_detail_json(found == ride->routes.end() ? nullptr : &found->second);
  }
  return empty_reply(404);
}

Reply get_route(std::string_view path, const app::AppContext& context) {
  if (path == "/api/analytics/summary") return empty_reply(404);  // fitness trends are off
  // Threshold detection, the recordings and the workout routes come with their
  // subsystems; until then they are missing features.
  if (path == "/api/profile/detect" || path.starts_with("/api/recordings")) return empty_reply(404);
  if (path.starts_with("/api/")) return ride_state_route(path, context);
  const auto asset = find_static_asset(path);
  if (!asset) return empty_reply(404);
  return http::asset_response(asset->bytes, asset->content_type);
}

}  // namespace

QueryMap parse_query(std::string_view query) {
  QueryMap map;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

bool query_flag(const std::optional<std::string_view>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  return value->size() == 4 && std::equal(value->begin(), value->end(), "true", [](unsigned char a, unsigned char b) {
           return std::tolower(a) == b;
         });
}

std::optional<std::int64_t> query_i64(const std::optional<std::string_view>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  const bool plus = text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::string_view route_id_from_path(std::string_view path) {
  while (path.starts_with("/api/routes/")) path.remove_prefix(12);
  return path;
}

std::uint8_t route_file_kind(std::string_view route_id) {
  if (route_id.starts_with("strava-")) return 1;
  if (route_id.starts_with("gpx-")) return 2;
  return 0;
}

boost::asio::awaitable<Reply> dispatch_api_request(http::HttpRequest& request, const app::AppContext& context) {
  const std::string_view path = http::request_path(request.target);
  const std::string_view host_text = http::header_value_str(request.headers, "host").value_or("");
  const bool local = http::is_local_request(host_text, request.peer);
  const auto origin = http::header_value_str(request.headers, "origin");
  const bool same_origin = !origin || *origin == "http://" + std::string(host_text);
  const std::string_view method = request.method;

  if (method == "POST" && !same_origin) co_return empty_reply(403);

  ordered_json json = nullptr;
  if (method == "POST") {
    const bool gpx_import = path == gpx_import_path;
    auto body = co_await request.read_body(gpx_import ? gpx_import_limit : body_limit);
    if (!body) co_return std::unexpected(ApiError{gpx_import ? "GPX 文件超过 8 MB 限制。" : "请求数据过大。", 413});
    if (gpx_import) co_return empty_reply(404);  // GPX import is not part of this build
    json = request_json(*body);
  }
  const QueryMap query = parse_query(http::request_query(request.target).value_or(""));
  (void)json;
  (void)query;

  if (path == "/api/fan") co_return empty_reply(404);  // the fan API is not part of this build
  if (path == "/strava/callback" || path.starts_with("/api/strava/")) {
    co_return strava_route(method, path, context, local, same_origin);
  }
  if (method == "POST" && path == "/api/stop") co_return stop_request(request, context, local);
  if (method == "POST" && path == "/api/replay/ingest") co_return empty_reply(404);
  if (method == "GET") co_return get_route(path, context);
  if (method != "POST") co_return empty_reply(405);
  co_return empty_reply(is_state_command_path(path) || path == "/api/recording/finish" ? 404 : 405);
}

}  // namespace torvi::handlers
