/*
 * Each mode sends one request to the given origin and turns the reply into success or an error
 * text. The health check goes by a response header, so another program answering on the same port
 * fails it. The stop request goes by the status, and takes a failure to connect as already
 * stopped.
 */
#include "app/main/client_modes.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/app/handlers/route_table.hpp"
#include "app/app/http/api_error.hpp"
#include "app/app/http/runtime_tag.hpp"
#include "app/support/http_status.hpp"

namespace torvi::main {

using namespace std::chrono_literals;

http_client::HttpClient make_local_client() {
  return http_client::HttpClient({.use_system_proxy = false, .total_timeout = 3000ms});
}

std::expected<void, std::string> run_health(const std::string& origin,
                                            const http_client::HttpClient& client) {
  const std::string url = origin + "/";
  auto reply = client.send({.method = "GET", .url = url});
  if (!reply) return std::unexpected(reply.error().message);
  // An error status fails even when the runtime header is present; a lower one still has to pass
  // the header check below.
  if (reply->status >= 400 && reply->status <= 599) {
    return std::unexpected(http_client::status_error_text(reply->status, url));
  }
  if (http::is_runtime_header(http::header_value_str(reply->headers, http::runtime_header))) return {};
  return std::unexpected(std::string("The port is not serving Torvi"));
}

std::expected<void, std::string> run_stop(const std::string& origin, const http_client::HttpClient& client) {
  http_client::HttpRequest request{
      .method = "POST", .url = origin + std::string(handlers::stop_path), .body = "{}"};
  request.headers = {{"content-type", "application/json"}, {"origin", origin}};
  auto reply = client.send(request);
  if (!reply) {
    if (reply.error().kind == http_client::TransportFailure::connect) return {};  // nothing to stop
    return std::unexpected(reply.error().message);
  }
  // Only 204 counts as accepted: a 200 from another server on the port is reported as a rejection.
  if (reply->status == 204) return {};
  return std::unexpected(
      fmt::format("stop was rejected ({} {})", reply->status, http_reason_phrase(reply->status)));
}

}  // namespace torvi::main
