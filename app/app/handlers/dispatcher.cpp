#include "app/app/handlers/dispatcher.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app/handlers/live_state.hpp"
#include "app/app/handlers/profile_routes.hpp"
#include "app/app/handlers/recordings.hpp"
#include "app/app/handlers/replay_ingest.hpp"
#include "app/app/handlers/route_import.hpp"
#include "app/app/handlers/state_commands.hpp"
#include "app/app/http/request_host.hpp"
#include "app/app/native/trainer_control.hpp"
#include "app/app/native/workout_command.hpp"
#include "app/app/run_blocking.hpp"
#include "app/app/web_assets.hpp"
#include "app/native_ble/device_api.hpp"
#include "app/routes/route_catalog.hpp"
#include "app/support/ascii.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"
#include "app/support/number_text.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/task_handle.hpp"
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

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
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
  const bool honoured =
      local && http::header_value_str(request.headers, "content-type") == "application/json" &&
      std::none_of(request.headers.begin(), request.headers.end(),
                   [](const auto& h) { return equals_ignoring_ascii_case(h.name, "sec-fetch-site"); });
  if (!honoured) return empty_reply(403);
  auto task = delayed_shutdown_task(context.stop);
  boost::asio::co_spawn(context.executor, std::move(task), support::LogEscaped{"delayed stop"});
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

// The route and recording commands that change the ride session run under the
// native control lock while the Bluetooth bridge exists, so that no workout
// outlives the session it belonged to.
boost::asio::awaitable<Reply> wrapped_state_command(const app::AppContext& context, std::string_view path,
                                                    const ordered_json& json) {
  app::native::NativeControl& control = *context.trainer_control->control;
  app::native::ControlGuard guard = co_await control.lock();
  if (control.shutting_down()) co_return std::unexpected(ApiError{"Torvi 正在退出。", 503});
  const std::string session_before = app::lock_ride_runtime(*context.ride_runtime)->recorder.session_id;
  auto reply = apply_state_command(context, path, json);
  if (reply && app::lock_ride_runtime(*context.ride_runtime)->recorder.session_id != session_before) {
    control.engine.reset();
    app::native::share_trainer_hold(control);
  }
  co_return reply;
}

bool is_wrapped_state_command(std::string_view path) {
  return path == "/api/route/reset" || path == "/api/recording/new" || path == "/api/recording/end" ||
         path == "/api/routes/select" || path == "/api/recording/start";
}

// GET routes answered from the ride runtime, built under its lock.
Reply ride_state_route(std::string_view path, const app::AppContext& context, bool local) {
  if (path == "/api/workout")
    return http::json_response(compact_json(app::native::workout_document(*context.ride_runtime)));
  if (path == "/api/workouts") {
    return http::json_response(compact_json(app::native::workouts_document(*context.ride_runtime)));
  }
  auto ride = app::lock_ride_runtime(*context.ride_runtime);
  if (path == "/api/routes") {
    const nlohmann::json document = {
        {"activeRouteId", ride->active_route_id},
        {"routes", routes::route_catalog_json(ride->routes, ride->default_route_id)}};
    return http::json_response(compact_json(document));
  }
  if (path == "/api/profile") return http::json_response(compact_json(ride->profile));
  if (path == "/api/sensors") return http::json_response(live_state_json(context, *ride, local));
  if (path.starts_with("/api/routes/")) {
    const auto found = ride->routes.find(route_id_from_path(path));
    return routes::route_detail_json(found == ride->routes.end() ? nullptr : &found->second);
  }
  return empty_reply(404);
}

Reply get_route(std::string_view path, const app::AppContext& context, bool local) {
  if (path == "/api/analytics/summary") return empty_reply(404);  // fitness trends are off
  if (path.starts_with("/api/")) return ride_state_route(path, context, local);
  const auto asset = find_static_asset(path);
  if (!asset) return empty_reply(404);
  return http::asset_response(asset->bytes, asset->content_type);
}

std::optional<std::string_view> query_value(const QueryMap& query, const std::string& key) {
  const auto it = query.find(key);
  return it == query.end() ? std::nullopt : std::optional<std::string_view>(it->second);
}

// A recordings reply as the server sends it: a file download is streamed.
HttpResponse recordings_reply(RecordingsReply reply) {
  if (auto* response = std::get_if<HttpResponse>(&reply)) return std::move(*response);
  auto download = std::make_shared<FileDownload>(std::move(std::get<FileDownload>(reply)));
  HttpResponse response;
  response.headers = download->headers();
  response.body = http::ResponseBody::streamed(
      {download->size(), [download](std::span<char> piece) { return download->read(piece); }});
  return response;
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
  return equals_ignoring_ascii_case(*value, "true");
}

std::optional<std::int64_t> query_i64(const std::optional<std::string_view>& value) {
  return value ? parse_int64_text(*value) : std::nullopt;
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

boost::asio::awaitable<Reply> dispatch_api_request(http::HttpRequest& request,
                                                   const app::AppContext& context) {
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
    if (!body)
      co_return std::unexpected(ApiError{gpx_import ? "GPX 文件超过 8 MB 限制。" : "请求数据过大。", 413});
    if (gpx_import) {
      auto import = [&context, &request, &body] {
        return handle_gpx_import(context, request.headers, *body);
      };
      co_return co_await app::run_blocking(context.blocking, import);
    }
    json = request_json(*body);
  }
  const QueryMap query = parse_query(http::request_query(request.target).value_or(""));

  if (path == "/api/fan") co_return empty_reply(404);  // the fan API is not part of this build
  if (path == "/strava/callback" || path.starts_with("/api/strava/")) {
    co_return strava_route(method, path, context, local, same_origin);
  }
  if (method == "POST" && path == "/api/stop") co_return stop_request(request, context, local);
  if (method == "POST" && path == "/api/recording/finish") {
    auto finish = [&context, &json] { return finish_ride(context, json); };
    auto finished = co_await app::run_blocking(context.blocking, finish);
    if (!finished) co_return std::unexpected(finished.error());
    if (finished->discarded && context.trainer_control) {
      co_await app::native::drop_workout_engine(context.trainer_control->control);
    }
    co_return std::move(finished->reply);
  }
  if (context.bluetooth && path.starts_with("/api/ble/")) {
    if (method != "POST") co_return empty_reply(405);
    co_return co_await native_ble::handle_ble_request(context.bluetooth, context.telemetry, std::string(path),
                                                      std::move(json));
  }
  if (context.trainer_control && method == "POST" && path == "/api/workout/command") {
    co_return co_await app::native::handle_workout_command(*context.trainer_control, json);
  }
  if (context.trainer_control && method == "POST" && is_wrapped_state_command(path)) {
    co_return co_await wrapped_state_command(context, path, json);
  }
  if (method == "POST" && path == "/api/replay/ingest") {
    if (!context.replay || !local) co_return empty_reply(404);
    auto ride = app::lock_ride_runtime(*context.ride_runtime);
    co_return handle_replay_ingest(*ride, json);
  }
  if (method == "GET" && path == "/api/profile/detect") {
    std::filesystem::path data_dir;
    std::optional<std::string> active_session;
    {
      auto ride = app::lock_ride_runtime(*context.ride_runtime);
      data_dir = ride->data_dir;
      if (!ride->recorder.finished) active_session = ride->recorder.session_id;
    }
    const auto days = query_i64(query_value(query, "days"));
    auto detect = [&data_dir, &active_session, days] {
      return detect_thresholds(data_dir, active_session, days);
    };
    co_return co_await app::run_blocking(context.blocking, detect);
  }
  if (method == "GET" && path.size() >= 15 && path.starts_with("/api/recordings")) {
    const auto file_value = query_value(query, "file");
    const std::optional<std::string> file =
        file_value ? std::optional<std::string>(*file_value) : std::nullopt;
    auto serve = [&context, path, &file] { return serve_recordings(context, path, file); };
    auto served = co_await app::run_blocking(context.blocking, serve);
    if (!served) co_return std::unexpected(served.error());
    co_return recordings_reply(std::move(*served));
  }
  if (method == "GET") co_return get_route(path, context, local);
  if (method != "POST") co_return empty_reply(405);
  co_return apply_state_command(context, path, json);
}

}  // namespace torvi::handlers
