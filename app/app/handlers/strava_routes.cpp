#include "app/app/handlers/strava_routes.hpp"

#include "app/app/handlers/fan_api.hpp"
#include "app/strava/strava_service.hpp"
#include "app/support/json_text.hpp"
#include "app/support/time_text.hpp"

namespace torvi::handlers {
namespace {

http::HttpResponse empty_reply(std::uint16_t status) {
  http::HttpResponse response;
  response.status = status;
  return response;
}

bool json_post(const RouteCall& call) {
  return call.request.method == "POST" &&
         is_json_content_type(http::header_value_str(call.request.headers, "content-type"));
}

Reply status_reply(std::expected<nlohmann::json, strava::StravaError> result) {
  if (!result) return std::unexpected(http::ApiError{result.error().message, result.error().status});
  return http::json_response(compact_json(*result));
}

}  // namespace

boost::asio::awaitable<Reply> get_strava_status(RouteCall& call) {
  if (call.request.method != "GET") co_return empty_reply(404);
  strava::StravaService& service = *call.context.strava;
  auto lock = strava::lock_strava_state(service);
  co_return status_reply(strava::strava_status_json(service.state, service.config, now_unix_ms()));
}

boost::asio::awaitable<Reply> post_strava_configure(RouteCall& call) {
  if (!json_post(call)) co_return empty_reply(404);
  strava::StravaService& service = *call.context.strava;
  const nlohmann::json body = nlohmann::json::parse(call.json.dump());
  auto lock = strava::lock_strava_state(service);
  co_return status_reply(
      strava::save_strava_app_settings(service.state, service.config, body, now_unix_ms()));
}

boost::asio::awaitable<Reply> post_strava_disconnect(RouteCall& call) {
  if (!json_post(call)) co_return empty_reply(404);
  if (!call.local) co_return empty_reply(403);
  strava::StravaService& service = *call.context.strava;
  auto lock = strava::lock_strava_state(service);
  co_return status_reply(strava::disconnect_strava(service.state, service.config, now_unix_ms()));
}

}  // namespace torvi::handlers
