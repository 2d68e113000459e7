// Every route of the local server as data, one row each, in the order the
// dispatcher tries them. A row says which requests it takes (method, exact
// path or prefix), how much POST body it reads, how the request log names it
// and at which level, what must hold before its handler runs (the Bluetooth
// bridge, feature switches, an access rule), and the handler itself.
//
// Adding a route is adding a row here and its handler: the dispatcher, the
// request log and the guard read the table and spell no path of their own.
// The one exception is the pairing page and its parts, which the LAN guard
// serves before any dispatch: their paths live with it (network/lan_access.hpp)
// and the rows here name them from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app/app_context.hpp"
#include "app/app/handlers/state_commands.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/http/http_request.hpp"
#include "app/app/http/query_text.hpp"

namespace torvi::handlers {

using QueryMap = http::QueryMap;
using Reply = std::expected<http::HttpResponse, http::ApiError>;

enum class Method : std::uint8_t { get, post, any };
enum class Match : std::uint8_t { exact, prefix };

// Who answers the row: the guard, before it tells local from LAN clients, or
// the dispatcher, for the clients the guard lets through.
enum class Stage : std::uint8_t { guard, dispatcher };

// The POST body a route reads: JSON up to 128 KiB, or a GPX file up to 8 MiB
// that is passed on raw.
enum class Body : std::uint8_t { json, gpx_file };

// When a successful completion is logged at trace level rather than debug.
enum class Quiet : std::uint8_t { no, on_get, always };

// Feature switches a route needs: while one of them is off it answers 404.
enum FeatureNeed : std::uint8_t {
  no_feature = 0,
  fan_feature = 1,
  strava_feature = 2,
  fitness_trends_feature = 4,
  lan_share_feature = 8,
};

// The access rule checked after the feature switches, before the handler.
enum class Gate : std::uint8_t {
  open,
  strava,          // 403 without same origin, and in replay mode
  strava_status,   // 403 without same origin
  strava_browser,  // 403 for GET from a LAN client, then as `strava`
  replay_local,    // 404 outside replay mode or for a LAN client
  local_live,      // 403 for a LAN client or in replay mode
};

// What a paired LAN browser may do with a route; an unpaired one reaches none.
enum class LanAccess : std::uint8_t {
  open,
  get_only,  // reading, but no change
  closed,    // the computer's own browser or command line only
};

// One request as a route handler sees it, with the facts the dispatcher
// derived once.
struct RouteCall {
  http::HttpRequest& request;
  const app::AppContext& context;
  std::string_view path;
  bool local = false;
  bool same_origin = true;      // no Origin header, or the local origin
  nlohmann::ordered_json json;  // a POST body read as JSON; null otherwise
  std::string file_body;        // the raw body of a `Body::gpx_file` row
  QueryMap query;
};

using RouteHandler = boost::asio::awaitable<Reply> (*)(RouteCall& call);

struct ApiRoute {
  Stage stage = Stage::dispatcher;
  Method method = Method::any;
  Match match = Match::exact;
  std::string_view path;
  Body body = Body::json;
  bool labelled = true;    // an exact row: the request log names it by its path
  std::string_view label;  // a prefix row: the request log's name for every path below it
  Quiet quiet = Quiet::no;
  bool needs_bridge = false;  // without the Bluetooth bridge the row is passed over
  bool control_lock = false;  // runs under the native control lock while the bridge exists
  // Opens, closes or deletes the ride's session files: the command waits for
  // them before the control lock, holding nothing, and answers 503 at once
  // while a save holds them. A command without it never waits for them.
  bool ride_files = false;
  std::uint8_t features = no_feature;
  Gate gate = Gate::open;
  LanAccess lan = LanAccess::open;
  // Exactly one of the two, or neither for a path that is only named for the
  // request log and that the dispatcher's fallback answers.
  RouteHandler handler = nullptr;
  StateCommand command = nullptr;  // run under the ride runtime lock
};

// All rows, in the order they are tried.
std::span<const ApiRoute> route_table();

// The first row of `stage` that takes `method` and `path`; rows that need the
// bridge count only when `bridge` is true. Null when none does.
const ApiRoute* find_route(Stage stage, std::string_view method, std::string_view path, bool bridge);

// Whether a LAN client may never reach the route that takes this request.
bool closed_to_lan(std::string_view method, std::string_view path, bool bridge);

// The body limit of a row's POST body and the sentence of its 413.
std::size_t body_limit(Body body);
std::string_view body_too_large(Body body);

// Every path of the JSON API begins with this.
inline constexpr std::string_view api_prefix = "/api/";
// One route's document: this prefix, then the route id.
inline constexpr std::string_view route_detail_prefix = "/api/routes/";
// The path of the stop request, for the command line's stop mode.
inline constexpr std::string_view stop_path = "/api/stop";

}  // namespace torvi::handlers
