#include "app/app/handlers/route_table.hpp"
#include "app/app/handlers/strava_routes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app/handlers/analytics_routes.hpp"
#include "app/app/handlers/dispatcher.hpp"
#include "app/app/handlers/fan_api.hpp"
#include "app/app/handlers/live_state.hpp"
#include "app/app/handlers/network_api.hpp"
#include "app/app/handlers/profile_routes.hpp"
#include "app/app/handlers/recordings.hpp"
#include "app/app/handlers/replay_ingest.hpp"
#include "app/app/handlers/route_import.hpp"
#include "app/app/handlers/route_views.hpp"
#include "app/app/handlers/update_download.hpp"
#include "app/app/native/device_api.hpp"
#include "app/app/native/trainer_control.hpp"
#include "app/app/native/workout_command.hpp"
#include "app/app/network/lan_access.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/strava/strava_activities.hpp"
#include "app/support/ascii.hpp"
#include "app/support/files.hpp"
#include "app/support/json_text.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/task_handle.hpp"
#include "app/support/time_text.hpp"

namespace torvi::handlers {
namespace {

using boost::asio::awaitable;
using http::HttpResponse;

constexpr std::size_t json_body_limit = 131'072;
constexpr std::size_t gpx_file_limit = 8'388'608;

std::optional<std::string_view> query_value(const QueryMap& query, const std::string& key) {
  const auto it = query.find(key);
  return it == query.end() ? std::nullopt : std::optional<std::string_view>(it->second);
}

// Sends the stop 50 ms after the reply has gone out.
awaitable<void> delayed_shutdown_task(app::StopSignal stop) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await timer.async_wait(boost::asio::use_awaitable);
  stop.request_stop();
}

// GET /: the web interface's page (the dispatcher's static files).
awaitable<Reply> get_index(RouteCall& call) { co_return static_file_reply(call.path); }

// POST /api/stop: shuts the program down, for a program on this computer
// that is not a browser (the command line's stop mode); 204, else 403.
awaitable<Reply> post_stop(RouteCall& call) {
  const http::HttpHeaders& headers = call.request.headers;
  const bool honoured = call.local && http::header_value_str(headers, "content-type") == "application/json" &&
                        std::none_of(headers.begin(), headers.end(), [](const auto& h) {
                          return equals_ignoring_ascii_case(h.name, "sec-fetch-site");
                        });
  if (!honoured) co_return http::empty_response(403);
  auto task = delayed_shutdown_task(call.context.stop);
  boost::asio::co_spawn(call.context.executor, std::move(task), support::LogEscaped{"delayed stop"});
  co_return http::empty_response(204);
}

// POST /api/recording/finish {"sessionId", "choice"}: saves or discards the
// parked ride; a new session in its place (a discard, the next parked ride on
// offer) also drops the workout engine.
awaitable<Reply> post_recording_finish(RouteCall& call) {
  const app::AppContext& context = call.context;
  auto finish = [&context, &call] { return finish_ride_command(context, call.json); };
  auto finished = co_await support::run_blocking(context.blocking, finish);
  if (!finished) co_return std::unexpected(finished.error());
  if (finished->new_session && context.trainer_control) {
    co_await app::native::drop_workout_engine(context.trainer_control->control);
  }
  co_return std::move(finished->reply);
}

awaitable<Reply> ble_request(RouteCall& call, app::native::BleOperation operation) {
  return app::native::handle_ble_request(call.context.bluetooth, call.context.telemetry, operation,
                                         std::move(call.json));
}

// POST /api/ble/scan {"slot"?}: the devices in range, for one slot or all.
awaitable<Reply> post_ble_scan(RouteCall& call) {
  co_return co_await ble_request(call, app::native::BleOperation::scan);
}

// POST /api/ble/connect {"slot", "id"}: connects a scanned device to a slot; 202.
awaitable<Reply> post_ble_connect(RouteCall& call) {
  co_return co_await ble_request(call, app::native::BleOperation::connect);
}

// POST /api/ble/disconnect {"slot"}: disconnects the slot's device; 204.
awaitable<Reply> post_ble_disconnect(RouteCall& call) {
  co_return co_await ble_request(call, app::native::BleOperation::disconnect);
}

// Any other request below /api/ble/: 405 for other methods than POST, else
// the device API's checks and 404.
awaitable<Reply> other_ble_request(RouteCall& call) {
  if (call.request.method != "POST") co_return http::empty_response(405);
  co_return co_await ble_request(call, app::native::BleOperation::other);
}

// The profile in place; while "profile.json" could not be read, the file is
// read again first on the blocking pool when `when` allows, so that one made
// readable counts without a restart.
awaitable<StoredProfile> current_profile(const app::AppContext& context, ReadAgain when) {
  {
    auto ride = app::lock_ride_runtime(*context.ride_runtime);
    if (!ride->profile_unread) co_return StoredProfile{ride->profile};
  }
  const auto read_again = [&context, when] {
    return read_profile_again(*context.ride_runtime, context.data_dir, when);
  };
  co_return co_await support::run_blocking(context.blocking, read_again);
}

// POST /api/workout/command: the rider's workout controls, under the native
// control lock. For a command that needs it, a profile that could not be read
// is read again first, outside that lock: a workout whose targets follow the
// FTP starts only on the rider's.
awaitable<Reply> post_workout_command(RouteCall& call) {
  if (app::native::workout_command_needs_profile(call.json))
    co_await current_profile(call.context, ReadAgain::now);
  co_return co_await app::native::handle_workout_command(*call.context.trainer_control, call.json);
}

// POST /api/replay/ingest {"events"}: feeds recorded events to the replay; 204.
awaitable<Reply> post_replay_ingest(RouteCall& call) {
  auto ride = app::lock_ride_runtime(*call.context.ride_runtime);
  co_return handle_replay_ingest(*ride, call.json);
}

// POST /api/routes/import-gpx (a GPX file): adds the file's route.
awaitable<Reply> post_import_gpx(RouteCall& call) {
  auto import = [&call] { return handle_gpx_import(call.context, call.request.headers, call.file_body); };
  co_return co_await support::run_blocking(call.context.blocking, import);
}

// GET /api/profile/detect?days=: threshold estimates from the recent rides.
awaitable<Reply> get_profile_detect(RouteCall& call) {
  std::filesystem::path data_dir;
  std::optional<std::string> active_session;
  {
    auto ride = app::lock_ride_runtime(*call.context.ride_runtime);
    data_dir = ride->data_dir;
    if (!ride->recorder.finished) active_session = ride->recorder.session_id;
  }
  const auto days = query_i64(query_value(call.query, "days"));
  auto detect = [&data_dir, &active_session, days] {
    return detect_thresholds(data_dir, active_session, days);
  };
  co_return co_await support::run_blocking(call.context.blocking, detect);
}

// GET /api/analytics/summary?days=&powerOnly=: the training analytics document.
awaitable<Reply> get_analytics_summary(RouteCall& call) {
  const strava::StravaActivityFacts strava = strava::cached_strava_activities(*call.context.strava);
  handlers::AnalyticsInputs inputs;
  {
    auto ride = app::lock_ride_runtime(*call.context.ride_runtime);
    inputs = analytics_inputs(*ride);
  }
  const auto days = query_i64(query_value(call.query, "days"));
  const bool power_only = query_flag(query_value(call.query, "powerOnly"));
  auto summarize = [&inputs, &strava, days, power_only] {
    return analytics_summary_reply(inputs, strava, days, power_only, now_unix_ms());
  };
  co_return co_await support::run_blocking(call.context.blocking, summarize);
}

// A recordings reply as the server sends it: a file download is streamed.
Reply recordings_reply(std::expected<RecordingsReply, http::ApiError> served) {
  if (!served) return std::unexpected(served.error());
  if (auto* response = std::get_if<HttpResponse>(&*served)) return std::move(*response);
  auto download = std::make_shared<FileDownload>(std::move(std::get<FileDownload>(*served)));
  HttpResponse response;
  response.headers = download->headers();
  response.body = http::ResponseBody::streamed(
      {download->size(), [download](std::span<char> piece) { return download->read(piece); }});
  return response;
}

// The percent-decoded query value `file` the recordings routes name a file by.
std::optional<std::string> file_query(const RouteCall& call) {
  const auto file = query_value(call.query, "file");
  return file ? std::optional<std::string>(*file) : std::nullopt;
}

// GET /api/recordings: the recorded rides.
awaitable<Reply> get_recordings(RouteCall& call) {
  const app::AppContext& context = call.context;
  auto list = [&context] { return serve_recording_list(context); };
  auto served = co_await support::run_blocking(context.blocking, list);
  co_return recordings_reply(std::move(served));
}

// GET /api/recordings/download?file=: a raw recording file.
awaitable<Reply> get_recording_download(RouteCall& call) {
  const app::AppContext& context = call.context;
  auto download = [&context, file = file_query(call)] { return serve_recording_download(context, file); };
  auto served = co_await support::run_blocking(context.blocking, download);
  co_return recordings_reply(std::move(served));
}

// GET /api/recordings/data?file=: one ride's rows as JSON.
awaitable<Reply> get_recording_data(RouteCall& call) {
  const app::AppContext& context = call.context;
  auto rows = [&context, file = file_query(call)] { return serve_ride_rows(context, file); };
  auto served = co_await support::run_blocking(context.blocking, rows);
  co_return recordings_reply(std::move(served));
}

// GET /api/recordings/gpx?file=: one ride as GPX.
awaitable<Reply> get_recording_gpx(RouteCall& call) {
  const app::AppContext& context = call.context;
  auto gpx = [&context, file = file_query(call)] { return serve_ride_gpx(context, file); };
  auto served = co_await support::run_blocking(context.blocking, gpx);
  co_return recordings_reply(std::move(served));
}

// GET /api/recordings/fit?file=: one ride as a FIT activity.
awaitable<Reply> get_recording_fit(RouteCall& call) {
  const app::AppContext& context = call.context;
  auto fit = [&context, file = file_query(call)] { return serve_ride_fit(context, file); };
  auto served = co_await support::run_blocking(context.blocking, fit);
  co_return recordings_reply(std::move(served));
}

// GET /api/recordings…: any other path below the recordings API, 404.
awaitable<Reply> get_other_recordings(RouteCall&) { co_return http::empty_response(404); }

// GET /api/routes: the route list and the active route.
awaitable<Reply> get_routes(RouteCall& call) {
  nlohmann::json document;
  {
    auto ride = app::lock_ride_runtime(*call.context.ride_runtime);
    document = route_list_document(*ride);
  }
  co_return http::json_response(compact_json(document));
}

// GET /api/workouts: the workouts of the active route.
awaitable<Reply> get_workouts(RouteCall& call) {
  co_return http::json_response(compact_json(app::native::workouts_document(*call.context.ride_runtime)));
}

// GET /api/profile: the rider profile, or the defaults marked as not the
// rider's while "profile.json" cannot be read.
awaitable<Reply> get_profile(RouteCall& call) {
  const StoredProfile stored = co_await current_profile(call.context, ReadAgain::when_due);
  co_return http::json_response(compact_json(stored_profile_json(stored)));
}

// POST /api/profile: saves the rider profile on the blocking pool.
awaitable<Reply> post_profile(RouteCall& call) {
  const app::AppContext& context = call.context;
  const auto save = [&context, &call] {
    return save_profile(*context.ride_runtime, call.json, context.data_dir);
  };
  const auto saved = co_await support::run_blocking(context.blocking, save);
  if (!saved) co_return std::unexpected(saved.error());
  if (saved->slope_difficulty_changed) {
    app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::slope_difficulty_changed);
  }
  co_return http::json_response(compact_json(stored_profile_json({saved->profile})));
}

// GET /api/sensors: the live state document the interface polls.
awaitable<Reply> get_sensors(RouteCall& call) {
  std::string document;
  live_state_json(document, call.context, call.local);
  co_return http::json_response(std::move(document));
}

// GET /api/workout: the workout snapshot.
awaitable<Reply> get_workout(RouteCall& call) {
  const app::SharedWorkoutSnapshot snapshot = app::native::workout_document(*call.context.ride_runtime);
  co_return http::json_response(std::string(snapshot.text()));
}

// GET /api/routes/{id}: one route's document, or 404.
awaitable<Reply> get_route_detail(RouteCall& call) {
  std::optional<routes::Route> route;
  {
    auto ride = app::lock_ride_runtime(*call.context.ride_runtime);
    const auto found = ride->routes.find(route_id_from_path(call.path));
    if (found != ride->routes.end()) route = found->second;
  }
  co_return route_detail_reply(route ? &*route : nullptr);
}

// The Strava APIs are
// not part of this build: once their switches and access rules let a
// request through, it gets 404.
awaitable<Reply> not_in_this_build(RouteCall&) { co_return http::empty_response(404); }

constexpr std::uint8_t strava_trends = strava_feature | fitness_trends_feature;

constexpr ApiRoute routes[] = {
    {.stage = Stage::guard,
     .path = "/api/network",
     .quiet = Quiet::on_get,
     .features = lan_share_feature,
     .gate = Gate::local_live,
     .handler = &handle_network_request},
    {.method = Method::get, .path = "/", .handler = &get_index},
    // Served to LAN clients by the guard once pairing exists; a local client falls through.
    {.path = network::pairing_page_path},
    {.path = network::pairing_request_path},
    {.method = Method::post,
     .path = "/api/routes/import-gpx",
     .body = Body::gpx_file,
     .labelled = false,
     .handler = &post_import_gpx},
    {.path = "/api/fan", .quiet = Quiet::on_get, .features = fan_feature, .handler = &handle_fan_api},
    {.path = "/strava/callback",
     .features = strava_feature,
     .gate = Gate::strava_browser,
     .lan = LanAccess::closed,
     .handler = &get_strava_callback},
    {.path = "/api/strava/status",
     .quiet = Quiet::on_get,
     .features = strava_feature,
     .gate = Gate::strava_status,
     .lan = LanAccess::get_only,
     .handler = &get_strava_status},
    {.path = "/api/strava/avatar",
     .features = strava_feature,
     .gate = Gate::strava,
     .lan = LanAccess::get_only,
     .handler = &get_strava_avatar},
    {.path = "/api/strava/routes",
     .features = strava_feature,
     .gate = Gate::strava,
     .lan = LanAccess::get_only,
     .handler = &get_strava_routes},
    {.path = "/api/strava/routes/import",
     .features = strava_feature,
     .gate = Gate::strava,
     .handler = &post_strava_route_import},
    {.path = "/api/strava/activities",
     .features = strava_trends,
     .gate = Gate::strava,
     .lan = LanAccess::get_only,
     .handler = &get_strava_activities},
    {.path = "/api/strava/authorize",
     .features = strava_feature,
     .gate = Gate::strava_browser,
     .lan = LanAccess::closed,
     .handler = &post_strava_authorize},
    {.path = "/api/strava/configure",
     .features = strava_feature,
     .gate = Gate::strava,
     .lan = LanAccess::get_only,
     .handler = &post_strava_configure},
    {.path = "/api/strava/disconnect",
     .features = strava_feature,
     .gate = Gate::strava,
     .lan = LanAccess::get_only,
     .handler = &post_strava_disconnect},
    {.match = Match::prefix,
     .path = "/api/strava/",
     .features = strava_feature,
     .gate = Gate::strava,
     .lan = LanAccess::get_only,
     .handler = &not_in_this_build},
    {.method = Method::post, .path = stop_path, .lan = LanAccess::closed, .handler = &post_stop},
    {.method = Method::post, .path = "/api/recording/finish", .handler = &post_recording_finish},
    {.method = Method::post, .path = "/api/ble/scan", .needs_bridge = true, .handler = &post_ble_scan},
    {.method = Method::post, .path = "/api/ble/connect", .needs_bridge = true, .handler = &post_ble_connect},
    {.method = Method::post,
     .path = "/api/ble/disconnect",
     .needs_bridge = true,
     .handler = &post_ble_disconnect},
    {.match = Match::prefix, .path = "/api/ble/", .needs_bridge = true, .handler = &other_ble_request},
    {.method = Method::post,
     .path = "/api/workout/command",
     .needs_bridge = true,
     .handler = &post_workout_command},
    {.method = Method::post, .path = "/api/workout/command", .command = &no_native_control_command},
    {.method = Method::post,
     .path = "/api/route/reset",
     .control_lock = true,
     .ride_files = true,
     .command = &new_session_command},
    {.method = Method::post,
     .path = "/api/recording/end",
     .control_lock = true,
     .ride_files = true,
     .command = &end_recording_command},
    {.method = Method::post,
     .path = "/api/recording/new",
     .control_lock = true,
     .ride_files = true,
     .command = &new_session_command},
    {.method = Method::post,
     .path = "/api/routes/select",
     .control_lock = true,
     .ride_files = true,
     .command = &select_route_command},
    {.method = Method::post,
     .path = "/api/recording/start",
     .control_lock = true,
     .ride_files = true,
     .command = &start_recording_command},
    {.method = Method::post,
     .path = "/api/replay/ingest",
     .quiet = Quiet::always,
     .gate = Gate::replay_local,
     .handler = &post_replay_ingest},
    {.method = Method::post, .path = "/api/profile", .handler = &post_profile},
    {.method = Method::post,
     .path = "/api/routes/delete",
     .labelled = false,
     .command = &delete_route_command},
    {.method = Method::post, .path = "/api/workouts/select", .command = &select_workout_command},
    {.method = Method::get,
     .path = "/api/update/download",
     .gate = Gate::local_live,
     .lan = LanAccess::closed,
     .handler = &get_update_download},
    {.method = Method::get,
     .path = "/api/analytics/summary",
     .features = fitness_trends_feature,
     .handler = &get_analytics_summary},
    {.method = Method::get, .path = "/api/profile/detect", .handler = &get_profile_detect},
    {.method = Method::get, .path = "/api/recordings", .handler = &get_recordings},
    {.method = Method::get, .path = "/api/recordings/download", .handler = &get_recording_download},
    {.method = Method::get, .path = "/api/recordings/data", .handler = &get_recording_data},
    {.method = Method::get, .path = "/api/recordings/gpx", .handler = &get_recording_gpx},
    {.method = Method::get, .path = "/api/recordings/fit", .labelled = false, .handler = &get_recording_fit},
    {.method = Method::get,
     .match = Match::prefix,
     .path = "/api/recordings",
     .handler = &get_other_recordings},
    {.method = Method::get, .path = "/api/routes", .handler = &get_routes},
    {.method = Method::get, .path = "/api/workouts", .handler = &get_workouts},
    {.method = Method::get, .path = "/api/profile", .handler = &get_profile},
    {.method = Method::get, .path = "/api/sensors", .quiet = Quiet::on_get, .handler = &get_sensors},
    {.method = Method::get, .path = "/api/workout", .quiet = Quiet::on_get, .handler = &get_workout},
    {.method = Method::get,
     .match = Match::prefix,
     .path = route_detail_prefix,
     .label = "/api/routes/{id}",
     .handler = &get_route_detail},
};

bool takes_method(Method method, std::string_view request_method) {
  switch (method) {
    case Method::get:
      return request_method == "GET";
    case Method::post:
      return request_method == "POST";
    case Method::any:
      return true;
  }
  return false;
}

bool takes_path(const ApiRoute& route, std::string_view path) {
  return route.match == Match::exact ? path == route.path : path.starts_with(route.path);
}

}  // namespace

std::span<const ApiRoute> route_table() { return routes; }

const ApiRoute* find_route(Stage stage, std::string_view method, std::string_view path, bool bridge) {
  for (const ApiRoute& route : routes) {
    if (route.stage != stage || (route.needs_bridge && !bridge)) continue;
    if (route.handler == nullptr && route.command == nullptr) continue;
    if (takes_method(route.method, method) && takes_path(route, path)) return &route;
  }
  return nullptr;
}

bool closed_to_lan(std::string_view method, std::string_view path, bool bridge) {
  const ApiRoute* route = find_route(Stage::dispatcher, method, path, bridge);
  if (route == nullptr) return false;
  return route->lan == LanAccess::closed || (route->lan == LanAccess::get_only && method != "GET");
}

std::size_t body_limit(Body body) { return body == Body::gpx_file ? gpx_file_limit : json_body_limit; }

std::string_view body_too_large(Body body) {
  return body == Body::gpx_file ? "GPX 文件超过 8 MB 限制。" : "请求数据过大。";
}

}  // namespace torvi::handlers
