/*
 * Decides for each request who may be answered, and turns the outcome into a reply.
 * guard_http_request looks at the Host and the Sec-Fetch-Site header first. Then a route of the
 * guard stage is answered directly, a local request goes to the dispatcher, and the rest go
 * through answer_lan_client, which may reach that same dispatcher. These three paths yield one
 * expected value, so handler errors are rendered and the fixed headers added in a single place.
 * The early refusals return before that point and carry none of those headers. Pairing state is
 * shared between requests and read under the share's mutex.
 */
#include "app/app/server/request_guard.hpp"

#include <algorithm>

#include "app/app/handlers/dispatcher.hpp"
#include "app/app/handlers/network_api.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/http/request_host.hpp"
#include "app/app/http/runtime_tag.hpp"
#include "app/app/network/lan_access.hpp"
#include "app/app/network/lan_share.hpp"
#include "app/app/network/pairing_page.hpp"
#include "app/app/version.hpp"
#include "app/support/ascii.hpp"
#include "app/support/log.hpp"

namespace torvi::http {
namespace {

// Removes each field of this name in whatever case, then appends, so one remains at the end of the
// list. `name` and `value` must not point into `headers`, since the old strings are gone before
// the new ones are copied.
void set_header(HttpHeaders& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const HttpHeader& h) { return equals_ignoring_ascii_case(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

HttpResponse empty_reply(std::uint16_t status) {
  HttpResponse response;
  response.status = status;
  return response;
}

HttpResponse refuse() {
  TORVI_LOG(debug, "torvi::app::handlers", "Rejected request with an invalid host or cross-site API origin");
  return empty_reply(403);
}

// A request from another device: refused unless LAN sharing is on and, but
// for the pairing page, its script and the pairing request, the browser has
// paired from this address.
boost::asio::awaitable<std::expected<HttpResponse, ApiError>> answer_lan_client(
    const app::AppContext& context, HttpRequest& request, std::string_view path) {
  network::LanShare& share = *context.lan_share;
  // Both step functions judge this one snapshot, so switching sharing off between them does not
  // change the answer for a request under way.
  const network::LanRequest lan{
      .method = request.method,
      .path = path,
      .lan_peer = is_lan_peer(request.peer),
      .replay = context.replay,
      .sharing_active = network::lan_sharing_active(share),
      .same_origin = network::is_same_origin(request.headers),
      .same_origin_json_post = network::is_same_origin_json_post(request.method, request.headers),
      .closed_to_lan = handlers::closed_to_lan(request.method, path, context.bluetooth != nullptr),
  };
  // An empty step means that the answer depends on pairing; only then is the mutex taken and the
  // cookie read.
  auto step = network::lan_step_before_pairing(lan);
  if (!step) {
    bool paired = false;
    {
      // The block releases the lock before any co_await below: a coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(share.mutex);
      paired = network::read_pairing_cookie(share.pairing, header_value_str(request.headers, "cookie"),
                                            request.peer, context.port, share.now());
    }
    step = network::lan_step_after_pairing(lan, paired);
  }
  switch (*step) {
    case network::LanStep::refuse:
      co_return empty_reply(403);
    case network::LanStep::unauthorized:
      co_return empty_reply(401);
    case network::LanStep::pairing_script:
      co_return page_response(network::pairing_script, network::pairing_script_type);
    case network::LanStep::pairing_page:
      co_return page_response(network::pairing_page, network::pairing_page_type);
    case network::LanStep::pairing_request:
      co_return co_await handlers::handle_pair_request(request, context);
    case network::LanStep::dispatch:
      break;
  }
  co_return co_await handlers::dispatch_api_request(request, context);
}

}  // namespace

void add_fixed_headers(HttpResponse& response) {
  response.headers.reserve(response.headers.size() + 9);  // one allocation for the nine below
  set_header(response.headers, "cache-control", "no-store");
  set_header(response.headers, "x-torvi-instance", "1");
  set_header(response.headers, runtime_header, runtime_tag);
  set_header(response.headers, "cross-origin-resource-policy", "same-origin");
  set_header(response.headers, "referrer-policy", "no-referrer");
  set_header(response.headers, "content-security-policy", content_security_policy);
  set_header(response.headers, "x-content-type-options", "nosniff");
  set_header(response.headers, "x-torvi-edition", "commercial");
  set_header(response.headers, "x-torvi-version", torvi_version);
}

boost::asio::awaitable<HttpResponse> guard_http_request(const app::AppContext& context,
                                                        HttpRequest& request) {
  const std::string_view host_text = header_value_str(request.headers, "host").value_or("");
  const auto host_name = request_host(host_text);
  // Applies to local peers too: a browser sends the name it was given, so a foreign name that
  // resolves to this machine shows up here.
  if (!host_name || !is_allowed_host(*host_name)) co_return refuse();

  const std::string_view path = request_path(request.target);
  const bool api_path = path.starts_with(handlers::api_prefix);
  // A client that sends no Sec-Fetch-Site passes, because an empty optional never equals a value.
  if (api_path && header_value_str(request.headers, "sec-fetch-site") == "cross-site") co_return refuse();

  const bool local = is_local_request(host_text, request.peer);
  std::expected<HttpResponse, ApiError> result = empty_reply(403);
  // The routes the guard answers itself, for local and LAN clients alike.
  const handlers::ApiRoute* guard_route =
      handlers::find_route(handlers::Stage::guard, request.method, path, context.bluetooth != nullptr);
  // Tested before `local`, so a guard route does not go through the LAN steps of
  // answer_lan_client.
  if (guard_route != nullptr) {
    result = co_await handlers::answer_guard_route(*guard_route, request, context);
  } else if (local) {
    result = co_await handlers::dispatch_api_request(request, context);
  } else {
    result = co_await answer_lan_client(context, request, path);
  }

  // The headers go on after rendering, so error replies carry them too and a handler's own value
  // for one of these names gives way.
  HttpResponse response = result ? std::move(*result) : render_api_error(result.error());
  add_fixed_headers(response);
  co_return response;
}

}  // namespace torvi::http
