/*
 * Gets a usable access token and sends requests to Strava or the broker, turning replies into JSON
 * or errors. A call passes from a request builder through exchange_with_strava, which runs the
 * blocking client on service.blocking, to interpret_strava_reply. strava_get_json goes through
 * ensure_access_token first, which reads the connection under the state lock, releases it for the
 * network, then locks again and compares connection_revision before storing or dropping anything.
 * The refresh lock is awaited with no state lock held and kept for the whole refresh, so that
 * waiting requests find the new token instead of refreshing again.
 */
#include "app/strava/strava_client.hpp"

#include <algorithm>
#include <chrono>

#include "app/support/log.hpp"
#include "app/support/run_blocking.hpp"
#include "app/support/time_text.hpp"

namespace torvi::strava {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > 0 ? ms : 0;
}

// What a refresh needs, copied under the state lock.
struct RefreshInputs {
  // Compared with the live value after the request: a difference means the connection changed
  // meanwhile and the reply belongs to the older one.
  std::uint64_t revision = 0;
  bool managed = false;
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

using StravaReply = std::expected<http_client::HttpReply, http_client::HttpClientError>;

// Sends `request` on the API client and logs the call; the reply as it came.
awaitable<StravaReply> exchange_with_strava(StravaService& service, const http_client::HttpRequest& request,
                                            std::string_view operation) {
  const auto start = Clock::now();
  const http_client::HttpClient& client = service.api_client;
  // Captures by reference, which holds because this coroutine and the caller that owns the request
  // stay suspended until run_blocking is done.
  auto send = [&client, &request] { return client.send(request); };
  StravaReply reply = co_await support::run_blocking(service.blocking, send);
  const std::int64_t remote_ms = ms_since(start);
  // Status 0 means that no answer came at all. A failure with another status did get one, so it is
  // logged as a response together with the complete replies.
  if (!reply && reply.error().status == 0) {
    TORVI_LOG(debug, "torvi::strava", "Strava request failed", {"operation", operation},
              {"remote_ms", remote_ms}, {"error", reply.error().message});
  } else {
    TORVI_LOG(debug, "torvi::strava", "Strava response received", {"operation", operation},
              {"status", reply ? reply->status : reply.error().status}, {"remote_ms", remote_ms});
  }
  co_return reply;
}

http_client::HttpRequest token_endpoint_request(std::string_view web_base, std::string_view client_id,
                                                std::string_view client_secret, const FormPair& first,
                                                const FormPair& second) {
  http_client::HttpRequest request{.method = "POST",
                                   .url = std::string(web_base) + "/oauth/token",
                                   .body = token_request_form(client_id, client_secret, first, second)};
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  return request;
}

// Fails with 503 before anything is sent when broker_base is empty. Otherwise the operation
// becomes the last part of the path: "refresh" goes to "/strava/refresh" under the base.
std::expected<http_client::HttpRequest, StravaError> broker_request(std::string_view broker_base,
                                                                    std::string_view operation,
                                                                    const nlohmann::json& body) {
  if (broker_base.empty()) return std::unexpected(StravaError{503, "Torvi 授权服务未配置。"});
  http_client::HttpRequest request{.method = "POST",
                                   .url = std::string(broker_base) + "/strava/" + std::string(operation),
                                   .body = body.dump()};  // nlohmann::json keeps its keys sorted
  request.headers.push_back({"content-type", "application/json"});
  return request;
}

// What a refresh the token endpoint (or the broker) did not grant says.
enum class RefreshRefusal : std::uint8_t {
  token,    // the refresh token itself: it never works again, a new authorization is needed
  request,  // anything else the endpoint refused (the application, the request): retrying cannot help
  none,     // no refusal of the endpoint's own (a proxy's page, an empty body, a busy or lost Strava)
};

// Whether a refusal names the refresh token: OAuth's "invalid_grant" (the
// broker's and the token endpoint's), or Strava's own error for the token,
// {"errors": [{"resource": "RefreshToken", "code": "invalid"}]}.
bool names_refresh_token(const nlohmann::json& body) {
  if (const auto error = body.find("error"); error != body.end() && *error == "invalid_grant") return true;
  const auto errors = body.find("errors");
  if (errors == body.end() || !errors->is_array()) return false;
  // Resource and code must match within one item; a RefreshToken item with another code does not
  // condemn the token.
  return std::any_of(errors->begin(), errors->end(), [](const nlohmann::json& item) {
    if (!item.is_object()) return false;
    const auto resource = item.find("resource");
    const auto code = item.find("code");
    return resource != item.end() && *resource == "RefreshToken" && code != item.end() && *code == "invalid";
  });
}

// A 429 is left out because it only asks for a pause, so it must count neither against the token
// nor against the request.
bool is_refusal_status(std::uint16_t status) { return status >= 400 && status <= 499 && status != 429; }

// The endpoint refuses with a JSON object; an answer that is not one comes
// from something between (a proxy, a gateway) and says nothing about the token.
RefreshRefusal refresh_refusal(const StravaReply& reply) {
  if (!reply || !is_refusal_status(reply->status)) return RefreshRefusal::none;
  const auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_object()) return RefreshRefusal::none;
  // Both the status and the body must point at the token: 400 with "invalid_grant" gives token,
  // 403 with the same body gives request, as does 400 with another error. The distinction matters
  // because token makes the caller forget the authorization.
  const bool token_status = reply->status == 400 || reply->status == 401;
  return token_status && names_refresh_token(body) ? RefreshRefusal::token : RefreshRefusal::request;
}

}  // namespace

std::optional<TokenContext> usable_access_token(const StravaState& state, const StravaConfig& config,
                                                std::int64_t now_s) {
  const Credentials& c = state.connection;
  // With the margin of 60 and now_s at 1000, a token expiring at 1060 already counts as due and
  // one expiring at 1061 is still handed out.
  if (!c.connected() || !c.access_token || c.expires_at <= now_s + token_refresh_margin_s)
    return std::nullopt;
  return TokenContext{*c.access_token, state.connection_revision, config.web_base()};
}

// The request is taken by value so that it lives in this coroutine's frame while
// exchange_with_strava refers to it. operation is only a view: its characters must last until the
// await ends.
awaitable<JsonResult> send_strava_request(StravaService& service, http_client::HttpRequest request,
                                          std::string_view operation) {
  co_return interpret_strava_reply(co_await exchange_with_strava(service, request, operation));
}

awaitable<JsonResult> strava_get_json(StravaService& service, std::string path, std::string_view operation) {
  const auto token = co_await ensure_access_token(service);
  if (!token) co_return std::unexpected(token.error());
  http_client::HttpRequest request{.method = "GET", .url = token->web_base + "/api/v3" + path};
  request.headers.push_back({"authorization", "Bearer " + token->access_token});
  JsonResult result = co_await send_strava_request(service, std::move(request), operation);
  if (!result && result.error().status == 401) {
    auto lock = lock_strava_state(service);
    // While the request ran, the account may have been connected anew. Without this check a late
    // 401 for the old token would delete the catalog and cache of the new connection.
    if (service.state.connection_revision == token->revision) {
      remove_route_catalog(service.state, service.config.data_dir);
      remove_activity_cache(service.state, service.config.data_dir);
    }
  }
  co_return result;
}

// The parameters are values because the coroutine may outlast the caller's temporaries. The first
// pair's value is also the operation written to the log, so a secret belongs in the second pair.
awaitable<JsonResult> strava_token_request(StravaService& service, std::string web_base,
                                           std::string client_id, std::string client_secret, FormPair first,
                                           FormPair second) {
  auto request = token_endpoint_request(web_base, client_id, client_secret, first, second);
  co_return co_await send_strava_request(service, std::move(request), first.second);
}

awaitable<JsonResult> broker_token_request(StravaService& service, std::string broker_base,
                                           std::string_view operation, nlohmann::json body) {
  auto request = broker_request(broker_base, operation, body);
  if (!request) co_return std::unexpected(request.error());
  co_return co_await send_strava_request(service, std::move(*request), operation);
}

awaitable<std::expected<TokenContext, StravaError>> ensure_access_token(StravaService& service) {
  {
    // The common case: a token good past the margin is returned without touching the refresh lock.
    // The block ends the state lock before the co_await below.
    auto lock = lock_strava_state(service);
    if (!service.state.connection.connected())
      co_return std::unexpected(not_connected_error(service.state.connection));
    if (auto token = usable_access_token(service.state, service.config, now_unix_ms() / 1000))
      co_return *token;
  }

  const auto wait_start = Clock::now();
  // Held until this coroutine returns, so a second request waits here for the first one's refresh
  // and then takes the stored token in the check below.
  support::AsyncLockGuard refresh = co_await service.refresh_lock.lock();
  RefreshInputs inputs;
  std::int64_t lock_wait_ms = 0;
  {
    auto lock = lock_strava_state(service);
    lock_wait_ms = ms_since(wait_start);
    const Credentials& c = service.state.connection;
    if (!c.connected()) co_return std::unexpected(not_connected_error(c));
    // Another request may have refreshed while this one waited.
    if (auto token = usable_access_token(service.state, service.config, now_unix_ms() / 1000))
      co_return *token;
    // Copies, since the state lock ends with this block and the connection may change while the
    // request is under way.
    inputs = {service.state.connection_revision, c.managed, c.client_id, c.client_secret, *c.refresh_token};
  }

  const auto remote_start = Clock::now();
  std::expected<http_client::HttpRequest, StravaError> request;
  std::string_view operation;
  if (inputs.managed) {
    request =
        broker_request(service.config.broker_base, "refresh", {{"refresh_token", inputs.refresh_token}});
    operation = "refresh";
  } else {
    request =
        token_endpoint_request(service.config.web_base(), inputs.client_id, inputs.client_secret,
                               {"grant_type", "refresh_token"}, {"refresh_token", inputs.refresh_token});
    operation = "refresh_token";
  }
  // Only the broker branch can fail here, when no broker is configured.
  if (!request) co_return std::unexpected(request.error());
  const StravaReply reply = co_await exchange_with_strava(service, *request, operation);
  const std::int64_t remote_ms = ms_since(remote_start);
  const RefreshRefusal refusal = refresh_refusal(reply);
  const bool refused = refusal == RefreshRefusal::token;
  const JsonResult answer = interpret_strava_reply(reply);
  // Only a refused refresh token goes on to drop the tokens; every other
  // failure keeps them, so no answer here may ask for a new authorization.
  if (!answer && refusal == RefreshRefusal::request) co_return std::unexpected(strava_status_error(422));
  if (!answer && !refused) {
    // Not the endpoint's answer: tried again at the next request, as a lost connection is.
    if (is_refusal_status(reply ? reply->status : reply.error().status))
      co_return std::unexpected(strava_unreachable());
    // Reached by a 429, a 5xx, a lost connection or an unreadable 2xx body, whose own errors do
    // not ask for a new authorization.
    co_return std::unexpected(answer.error());
  }

  // From here to the return there is no co_await, so the revision check and the change that
  // follows it happen under one hold of the lock.
  auto lock = lock_strava_state(service);
  lock_wait_ms += lock.wait_ms;
  StravaState& state = service.state;
  if (state.connection_revision == inputs.revision) {
    if (refused) {
      TORVI_LOG(warn, "torvi::strava::auth",
                "Strava refused the refresh token, a new authorization is needed",
                {"managed", inputs.managed}, {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms});
      forget_refused_authorization(state, service.config.data_dir, now_unix_ms());
      co_return std::unexpected(strava_status_error(401));
    }
    const auto grant = parse_token_grant(*answer);
    // An answer without a valid grant leaves the stored connection as it was.
    if (!grant) co_return std::unexpected(grant.error());
    const auto take_tokens = [&grant](Credentials& connection) { grant->apply_to(connection); };
    store_refreshed_connection(state, service.config.data_dir, take_tokens, now_unix_ms());
    TORVI_LOG(debug, "torvi::strava::auth", "Refreshed Strava authorization", {"managed", inputs.managed},
              {"lock_wait_ms", lock_wait_ms}, {"remote_ms", remote_ms});
    co_return TokenContext{*state.connection.access_token, inputs.revision, service.config.web_base()};
  }
  // The connection changed during the request, so the reply is dropped, grant and refusal alike.
  // If revision 7 was read and 8 is current, the caller gets the token of revision 8 when it is
  // usable, and otherwise an error asking for a retry.
  if (auto token = usable_access_token(state, service.config, now_unix_ms() / 1000)) co_return *token;
  co_return std::unexpected(StravaError{401, "Strava 授权已变更，请重试。"});
}

}  // namespace torvi::strava
