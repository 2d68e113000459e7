/*
 * Answers the HTTP requests about the Strava connection by checking the request, calling the
 * Strava service and turning its result into a reply. The method, and for a POST the content type,
 * are checked first, then, where it matters, whether the caller is this computer, so a refused
 * request never reaches the service. Service errors become API errors, except in the callback,
 * which folds them into its redirect. Handlers that touch the shared Strava state themselves take
 * its lock, and none of them awaits while holding it.
 */
#include "app/app/handlers/strava_routes.hpp"

#include "app/app/handlers/fan_api.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/routes/route_catalog.hpp"
#include "app/routes/route_library.hpp"
#include "app/strava/strava_authorization.hpp"
#include "app/strava/strava_avatar.hpp"
#include "app/strava/strava_service.hpp"
#include "app/strava/strava_sync.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"
#include "app/support/time_text.hpp"

namespace torvi::handlers {
namespace {

bool json_post(const RouteCall& call) {
  return call.request.method == "POST" &&
         is_json_content_type(http::header_value_str(call.request.headers, "content-type"));
}

// ApiError keeps only a view of the message, so the text has to outlive the reply and not just
// this StravaError. The fate stays at its default, so the rendered body has none.
http::ApiError api_error(const strava::StravaError& error) { return {error.message, error.status}; }

Reply status_reply(std::expected<nlohmann::json, strava::StravaError> result) {
  if (!result) return std::unexpected(api_error(result.error()));
  return http::json_response(compact_json(*result));
}

// "http://" and the Host header, for a request addressed to this computer only.
std::optional<std::string> own_origin(const RouteCall& call) {
  if (!call.local) return std::nullopt;
  return "http://" + std::string(http::header_value_str(call.request.headers, "host").value_or(""));
}

// Authorize and callback both build the address here from their own request's Host header, because
// OAuth expects the redirect address to be the same in both steps. A rider who starts under one
// host name and returns under another would break that match.
std::string redirect_address(const std::string& origin) { return origin + "/strava/callback"; }

// Only the exact text "1" asks for a refresh.
bool refresh_requested(const RouteCall& call) {
  const auto refresh = call.query.find("refresh");
  return refresh != call.query.end() && refresh->second == "1";
}

// Telemetry of a finished callback: a plain connection is a feature used; a
// stale or failed one an error.
void report_callback_outcome(const app::AppContext& context, const std::string& outcome) {
  // An outcome outside the three texts tested here posts no telemetry.
  if (outcome == "connected") {
    app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::strava_connected);
  } else if (outcome == "expired" || outcome == "failed") {
    app::report_runtime_error(context.telemetry, telemetry::TelemetryErrorCode::strava_auth_failed);
  }
}

}  // namespace

boost::asio::awaitable<Reply> get_strava_avatar(RouteCall& call) {
  if (call.request.method != "GET") co_return http::empty_response(404);
  const strava::AvatarResult avatar = co_await strava::serve_strava_avatar(*call.context.strava);
  // The result has three cases: an error is passed on with its own status, a success without a
  // picture is a 404, and only a success with one reaches the lines that dereference it twice.
  if (!avatar) co_return std::unexpected(api_error(avatar.error()));
  if (!*avatar) co_return http::empty_response(404);
  http::HttpResponse response;
  response.headers.push_back({"content-type", (*avatar)->content_type});
  response.body = http::ResponseBody::owned((*avatar)->bytes);
  co_return response;
}

boost::asio::awaitable<Reply> post_strava_authorize(RouteCall& call) {
  if (!json_post(call)) co_return http::empty_response(404);
  const auto origin = own_origin(call);
  if (!origin) co_return http::empty_response(403);
  // A flag counts only as a JSON boolean true: {"upload": "true"} or {"upload": 1} reads as false,
  // not as an error. The tests run in this order because indexing a key that is not there is not a
  // harmless read, and get<bool>() throws on another type.
  auto requested = [&call](const char* flag) {
    return call.json.is_object() && call.json.contains(flag) && call.json[flag].is_boolean() &&
           call.json[flag].get<bool>();
  };
  co_return status_reply(co_await strava::begin_strava_authorization(
      *call.context.strava, redirect_address(*origin), requested("upload"), requested("activities")));
}

boost::asio::awaitable<Reply> get_strava_callback(RouteCall& call) {
  if (call.request.method != "GET") co_return http::empty_response(404);
  const auto origin = own_origin(call);
  if (!origin) co_return http::empty_response(403);
  strava::StravaService& service = *call.context.strava;
  const auto result =
      co_await strava::process_strava_callback(service, redirect_address(*origin), call.query);
  // From here on the browser always gets the redirect: a service error is logged and becomes the
  // outcome "failed", not an error reply, since a person is looking at this page and not a script.
  std::string outcome;
  if (result) {
    outcome = *result;
  } else {
    TORVI_LOG(warn, "torvi::app::handlers", "Strava callback failed", {"status", result.error().status},
              {"reason", result.error().message});
    outcome = "failed";
  }
  {
    // The lock is taken only after the awaited exchange and covers just this block, so telemetry
    // and logging run without it.
    auto lock = strava::lock_strava_state(service);
    strava::record_authorization_outcome(service.state, outcome);
  }
  report_callback_outcome(call.context, outcome);
  TORVI_LOG(info, "torvi::app::handlers", "Strava authorization completed", {"outcome", outcome});
  // 303 makes the browser fetch the new address with GET. An outcome of "expired", for example,
  // leads to "/?strava=expired", after an error report.
  http::HttpResponse response = http::empty_response(303);
  response.headers.push_back({"location", "/?strava=" + outcome});
  co_return response;
}

boost::asio::awaitable<Reply> get_strava_status(RouteCall& call) {
  if (call.request.method != "GET") co_return http::empty_response(404);
  strava::StravaService& service = *call.context.strava;
  auto lock = strava::lock_strava_state(service);
  // One clock reading serves both the check whether the files are due and the status document, so
  // the two cannot disagree about the time. The lock spans both calls, so the document describes
  // the state just read.
  const std::int64_t now_ms = now_unix_ms();
  strava::read_files_again(service.state, service.config.data_dir, now_ms, ReadAgain::when_due);
  co_return status_reply(strava::strava_status_json(service.state, service.config, now_ms));
}

boost::asio::awaitable<Reply> post_strava_configure(RouteCall& call) {
  if (!json_post(call)) co_return http::empty_response(404);
  strava::StravaService& service = *call.context.strava;
  // Copied before the lock is taken, so that other requests do not wait for the copy.
  const nlohmann::json body(call.json);
  auto lock = strava::lock_strava_state(service);
  co_return status_reply(
      strava::save_strava_app_settings(service.state, service.config, body, now_unix_ms()));
}

boost::asio::awaitable<Reply> post_strava_disconnect(RouteCall& call) {
  if (!json_post(call)) co_return http::empty_response(404);
  if (!call.local) co_return http::empty_response(403);
  strava::StravaService& service = *call.context.strava;
  // Held until the handler ends, so the change and the status document it returns are one step for
  // other users of the state.
  auto lock = strava::lock_strava_state(service);
  co_return status_reply(strava::disconnect_strava(service.state, service.config, now_unix_ms()));
}

boost::asio::awaitable<Reply> get_strava_activities(RouteCall& call) {
  if (call.request.method != "GET") co_return http::empty_response(404);
  co_return status_reply(
      co_await strava::request_strava_activities(*call.context.strava, refresh_requested(call)));
}

boost::asio::awaitable<Reply> get_strava_routes(RouteCall& call) {
  if (call.request.method != "GET") co_return http::empty_response(404);
  co_return status_reply(
      co_await strava::serve_strava_route_catalog(*call.context.strava, refresh_requested(call)));
}

boost::asio::awaitable<Reply> post_strava_route_import(RouteCall& call) {
  if (!json_post(call)) co_return http::empty_response(404);
  // A body without an id, or one that is no object, is passed on as null, which leaves the
  // judgement of the id to the fetch.
  nlohmann::json id = nullptr;
  if (call.json.is_object() && call.json.contains("id")) id = nlohmann::json(call.json["id"]);
  // The fetch is awaited before the ride runtime is locked; a lock held across it would block the
  // ride for as long as the network takes.
  auto route = co_await strava::fetch_strava_route(*call.context.strava, std::move(id));
  if (!route) co_return std::unexpected(api_error(route.error()));
  std::string reply;
  {
    auto ride = app::lock_ride_runtime(*call.context.ride_runtime);
    // The id has to be read before the next statement moves the route away.
    nlohmann::json document = {{"routeId", route->id}};
    routes::insert_route(ride->routes, std::move(*route));
    // Written under the same hold of the lock as the insertion, so the catalog in the reply
    // reflects it with no other change in between.
    document["routes"] = routes::route_catalog_json(ride->routes, ride->default_route_id);
    reply = compact_json(document);
  }
  app::report_feature_used(call.context.telemetry, telemetry::TelemetryFeature::route_strava_import);
  co_return http::json_response(std::move(reply));
}

}  // namespace torvi::handlers
