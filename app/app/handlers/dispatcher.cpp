#include "app/app/handlers/dispatcher.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/app/carried_out_commands.hpp"
#include "app/app/http/query_text.hpp"
#include "app/app/http/request_host.hpp"
#include "app/app/native/control_messages.hpp"
#include "app/app/native/native_control.hpp"
#include "app/app/native/trainer_control.hpp"
#include "app/app/ride_files_wait.hpp"
#include "app/app/web_assets.hpp"
#include "app/support/ascii.hpp"
#include "app/support/log.hpp"
#include "app/support/number_text.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/strict_json.hpp"
#include "app/support/utf8.hpp"

namespace torvi::handlers {
namespace {

using http::ApiError;
using http::HttpResponse;

// The request JSON of a POST body: null when empty or not JSON.
ordered_json request_json(std::string_view body) {
  if (body.empty()) return nullptr;
  auto parsed = parse_json_strict(body);
  if (parsed) return std::move(*parsed);
  TORVI_LOG(debug, "torvi::app::handlers", "Could not parse request JSON", {"line", parsed.error().line},
            {"column", parsed.error().column});
  return nullptr;
}

// The access rule of a route: the refusal, or none to go on.
std::optional<HttpResponse> gate_refusal(Gate gate, const RouteCall& call) {
  const bool replay = call.context.replay;
  switch (gate) {
    case Gate::open:
      return std::nullopt;
    case Gate::strava_browser:
      if (call.request.method == "GET" && !call.local) return http::empty_response(403);
      [[fallthrough]];
    case Gate::strava:
      if (!call.same_origin || replay) return http::empty_response(403);
      return std::nullopt;
    case Gate::strava_status:
      if (!call.same_origin) return http::empty_response(403);
      return std::nullopt;
    case Gate::replay_local:
      if (!replay || !call.local) return http::empty_response(404);
      return std::nullopt;
    case Gate::local_live:
      if (!call.local || replay) return http::empty_response(403);
      return std::nullopt;
  }
  return std::nullopt;
}

bool features_on(std::uint8_t needs, const app::Features& features) {
  return !((needs & fan_feature && !features.fan) || (needs & strava_feature && !features.strava) ||
           (needs & fitness_trends_feature && !features.fitness_trends) ||
           (needs & lan_share_feature && !features.lan_share));
}

// A state command, on the blocking pool: commands write files under the ride
// lock (a new session's folder, a deleted route's GPX file). The
// route and recording commands that change the ride session run under the
// native control lock while the Bluetooth bridge exists, so that no workout
// outlives the session it belonged to. A command that takes the ride's files
// waits for them first, holding neither a lock nor a thread: the control
// tick, the workout commands and the other requests never queue behind a
// wait for the disk. Files lent again before the command takes them send it
// back to wait, the control lock given up, within the one bound.
boost::asio::awaitable<Reply> run_state_command(const app::AppContext& context, const ApiRoute& route,
                                                const ordered_json& json) {
  app::SharedRideRuntime& ride = *context.ride_runtime;
  const bool control_locked = route.control_lock && context.trainer_control;
  const auto until = std::chrono::steady_clock::now() + app::ride_files_wait_limit;
  for (;;) {
    if (route.ride_files) {
      const auto back = co_await app::wait_for_ride_files(context.ride_runtime, context.blocking, until);
      if (!back) co_return std::unexpected(http::ride_files_busy);
    }
    app::native::ControlGuard guard;
    std::string session_before;
    if (control_locked) {
      guard = co_await context.trainer_control->control->lock();
      if (context.trainer_control->control->shutting_down())
        co_return std::unexpected(app::native::shutting_down);
      session_before = app::lock_ride_runtime(ride)->recorder.session_id;
    }
    auto apply = [&context, &route, &json]() -> std::optional<Reply> {
      if (!route.ride_files) return apply_state_command(context, route.command, json);
      return apply_state_command_if_files_back(context, route.command, json);
    };
    std::optional<Reply> reply = co_await support::run_blocking(context.blocking, apply);
    if (!reply && std::chrono::steady_clock::now() >= until) co_return std::unexpected(http::ride_files_busy);
    if (!reply) continue;
    if (control_locked && *reply && app::lock_ride_runtime(ride)->recorder.session_id != session_before) {
      app::native::NativeControl& control = *context.trainer_control->control;
      control.engine.reset();
      app::native::share_trainer_hold(control);
    }
    co_return std::move(*reply);
  }
}

// The handler or the state command of a route.
boost::asio::awaitable<Reply> carry_out(const ApiRoute& route, RouteCall& call) {
  if (route.handler != nullptr) co_return co_await route.handler(call);
  co_return co_await run_state_command(call.context, route, call.json);
}

constexpr ApiError bad_command_id{"无效的指令编号。", 400};
constexpr ApiError command_under_way{"这个操作正在执行。", 409, http::CommandFate::under_way};
constexpr ApiError command_carried_out{"这个操作已经执行过。", 409, http::CommandFate::carried_out};

// A claimed command id, ended on every exit: listed only once its command
// has been answered 2xx.
class CommandClaim {
 public:
  CommandClaim(app::CarriedOutCommands& commands, std::string id) : commands_(commands), id_(std::move(id)) {}
  CommandClaim(const CommandClaim&) = delete;
  CommandClaim& operator=(const CommandClaim&) = delete;
  ~CommandClaim() { commands_.end(id_, carried_out_); }
  void answered(const Reply& reply) { carried_out_ = reply && reply->status >= 200 && reply->status < 300; }

 private:
  app::CarriedOutCommands& commands_;
  std::string id_;
  bool carried_out_ = false;
};

// A POST that bears a command id is carried out once: sent again under that
// id, it is answered as under way or carried out, and not carried out again.
boost::asio::awaitable<Reply> carry_out_once(const ApiRoute& route, RouteCall& call) {
  const auto id = call.request.method == "POST" ? http::header_value_str(call.request.headers, command_header)
                                                : std::nullopt;
  if (!id) co_return co_await carry_out(route, call);
  if (!app::is_command_id(*id)) co_return std::unexpected(bad_command_id);
  app::CarriedOutCommands& commands = *call.context.carried_out;
  switch (commands.claim(*id)) {
    case app::CarriedOutCommands::Claim::under_way:
      co_return std::unexpected(command_under_way);
    case app::CarriedOutCommands::Claim::carried_out:
      co_return std::unexpected(command_carried_out);
    case app::CarriedOutCommands::Claim::claimed:
      break;
  }
  CommandClaim claim(commands, std::string(*id));
  Reply reply = co_await carry_out(route, call);
  claim.answered(reply);
  co_return reply;
}

// Feature switches, then the access rule, then the handler or state command.
// The answer lists the commands carried out before its state was read.
boost::asio::awaitable<Reply> run_route(const ApiRoute& route, RouteCall& call) {
  if (!features_on(route.features, call.context.features)) co_return http::empty_response(404);
  if (auto refused = gate_refusal(route.gate, call)) co_return std::move(*refused);
  std::string carried_out = call.context.carried_out->listed();
  Reply reply = co_await carry_out_once(route, call);
  if (reply) reply->headers.push_back({std::string(carried_out_header), std::move(carried_out)});
  co_return reply;
}

// A call with what the request's target and headers say; the body and query come later.
RouteCall call_for(http::HttpRequest& request, const app::AppContext& context) {
  const std::string_view host_text = http::header_value_str(request.headers, "host").value_or("");
  const auto origin = http::header_value_str(request.headers, "origin");
  return RouteCall{.request = request,
                   .context = context,
                   .path = http::request_path(request.target),
                   .local = http::is_local_request(host_text, request.peer),
                   .same_origin = !origin || *origin == "http://" + std::string(host_text),
                   .json = nullptr};
}

}  // namespace

bool query_flag(const std::optional<std::string_view>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  return equals_ignoring_ascii_case(*value, "true");
}

std::optional<std::int64_t> query_i64(const std::optional<std::string_view>& value) {
  return value ? parse_int64_text(*value) : std::nullopt;
}

std::string_view route_id_from_path(std::string_view path) {
  while (path.starts_with(route_detail_prefix)) path.remove_prefix(route_detail_prefix.size());
  return path;
}

HttpResponse static_file_reply(std::string_view path) {
  const auto asset = find_static_asset(path);
  if (!asset) return http::empty_response(404);
  return http::asset_response(asset->bytes, asset->content_type);
}

HttpResponse unrouted_reply(std::string_view method, std::string_view path) {
  return method == "GET" ? static_file_reply(path) : http::empty_response(405);
}

boost::asio::awaitable<Reply> dispatch_api_request(http::HttpRequest& request,
                                                   const app::AppContext& context) {
  RouteCall call = call_for(request, context);
  const std::string_view method = request.method;
  const ApiRoute* route = find_route(Stage::dispatcher, method, call.path, context.bluetooth != nullptr);

  if (method == "POST" && !call.same_origin) co_return http::empty_response(403);

  if (method == "POST") {
    const Body body_kind = route != nullptr ? route->body : Body::json;
    auto body = co_await request.read_body(body_limit(body_kind));
    // A broken chunk is the client's fault; any other failure counts as too large.
    if (!body && body.error() == http::BodyError::malformed) co_return http::empty_response(400);
    if (!body) co_return std::unexpected(ApiError{body_too_large(body_kind), 413});
    if (body_kind == Body::gpx_file) {
      call.file_body = std::move(*body);
    } else {
      call.json = request_json(*body);
    }
  }
  call.query = http::parse_query(http::request_query(request.target).value_or(""));

  if (route == nullptr) co_return unrouted_reply(method, call.path);
  co_return co_await run_route(*route, call);
}

boost::asio::awaitable<Reply> answer_guard_route(const ApiRoute& route, http::HttpRequest& request,
                                                 const app::AppContext& context) {
  RouteCall call = call_for(request, context);
  co_return co_await run_route(route, call);
}

}  // namespace torvi::handlers
