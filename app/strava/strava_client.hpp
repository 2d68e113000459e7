// Every call to Strava's API, its token endpoint and the authorization
// broker: one sender that runs the blocking API client on the blocking pool,
// logs the call and maps every failure to a StravaError; the authorised GET
// on top of it; the two token requests; and the access token that every
// authorised call gets first, refreshed one at a time shortly before it
// expires. The upload queue, the activity summaries and the route catalog
// call these free functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/strava/strava_service.hpp"

namespace torvi::strava {

// What an authorised call needs: the access token, the connection revision
// read together with it, and the web base.
struct TokenContext {
  std::string access_token;
  std::uint64_t revision = 0;
  std::string web_base;
  bool operator==(const TokenContext&) const = default;
};

// A token is refreshed once it expires within this many seconds.
inline constexpr std::int64_t token_refresh_margin_s = 60;

// The stored access token when it stays good past the margin; none when it
// must be refreshed first (or the account is not connected).
std::optional<TokenContext> usable_access_token(const StravaState& state, const StravaConfig& config,
                                                std::int64_t now_s);

// Sends `request` on the API client; `operation` names the call in the debug
// log. The 2xx answer's JSON document, or the error the rider sees.
boost::asio::awaitable<JsonResult> send_strava_request(StravaService& service,
                                                       http_client::HttpRequest request,
                                                       std::string_view operation);

// Authorised GET of the API root followed by `path` ("/athlete", ...). A 401
// of Strava drops the route catalog and the activity cache when the
// connection is still the one the token belonged to; the tokens stay.
boost::asio::awaitable<JsonResult> strava_get_json(StravaService& service, std::string path,
                                                   std::string_view operation);

// POST of Strava's token endpoint: client_id, client_secret, then the two
// pairs. The first pair's value names the operation.
boost::asio::awaitable<JsonResult> strava_token_request(StravaService& service, std::string web_base,
                                                        std::string client_id, std::string client_secret,
                                                        FormPair first, FormPair second);

// POST of the JSON object `body` (keys in ascending order) to the broker's
// "/strava/" + `operation`; 503 without a broker.
boost::asio::awaitable<JsonResult> broker_token_request(StravaService& service, std::string broker_base,
                                                        std::string_view operation, nlohmann::json body);

// The access token for an authorised call, refreshed first when it expires
// within the margin. One refresh runs at a time; a refresh that raced with a
// change of the connection is dropped.
boost::asio::awaitable<std::expected<TokenContext, StravaError>> ensure_access_token(StravaService& service);

}  // namespace torvi::strava
