/*
 * Answers the network state, carries out the port, invite and disable actions, and exchanges a
 * pairing code for a session cookie. The sharing state in context.lan_share is used under its own
 * mutex, which is held for one step at a time and never across a co_await. A POST therefore runs
 * in three steps: act under the lock, await the stopped listeners without it, then lock again to
 * describe the result. Bodies are read here under the two limits below.
 */
#include "app/app/handlers/network_api.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "app/app/network/close_on_exec.hpp"
#include "app/app/network/lan_access.hpp"
#include "app/app/network/lan_share.hpp"
#include "app/app/network/network_action.hpp"
#include "app/app/network/network_port.hpp"
#include "app/app/telemetry_reports.hpp"
#include "app/support/files.hpp"
#include "app/support/json_null.hpp"
#include "app/support/json_text.hpp"
#include "app/support/log.hpp"
#include "app/support/random.hpp"
#include "app/support/strict_json.hpp"

namespace torvi::handlers {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using http::ApiError;

constexpr std::size_t pair_body_limit = 256;
constexpr std::size_t network_body_limit = 1024;

constexpr ApiError bad_code{"无效配对码。", 400};
constexpr ApiError bad_request{"无效请求。", 400};
constexpr ApiError unknown_action{"未知操作。", 400};
constexpr ApiError port_out_of_range{"端口范围为 1024–65535。", 400};
constexpr ApiError port_unavailable{"该端口当前无法使用。", 409};

// A JSON body of at most `limit` bytes, or none.
awaitable<std::optional<ordered_json>> read_json_body(http::HttpRequest& request, std::size_t limit) {
  // A body that is too long, cannot be read or is not valid JSON gives the same empty result, so
  // each caller answers all of these with one error of its own.
  auto body = co_await request.read_body(limit);
  if (!body) co_return std::nullopt;
  auto parsed = parse_json_strict(*body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// Saves the port for the next start once it is known to be free here now.
// The test socket stays open until the file is written.
std::expected<void, ApiError> save_port(const app::AppContext& context, std::uint16_t port) {
  tcp::acceptor probe(context.executor);
  // The port already in context.port is saved without a test, since binding it again could fail
  // merely because this app is using it.
  if (port != context.port) {
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    // Each step runs only while ec is clear, so the first failure skips the rest and becomes the
    // 409 below, before anything is written. The test covers the IPv4 loopback address only.
    network::open_close_on_exec(probe, endpoint.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (!ec) probe.listen(1, ec);
    if (ec) return std::unexpected(port_unavailable);
  }
  const std::filesystem::path path = context.data_dir / network::network_port_file;
  auto written = network::save_network_port(context.data_dir, port);
  if (!written) return std::unexpected(http::local_save_error(written.error(), path.string()));
  boost::system::error_code ignored;
  probe.close(ignored);
  TORVI_LOG(info, "torvi::app::network", "Saved port for next startup", {"port", port});
  return {};
}

// One action under the LAN sharing lock; listeners it stopped are returned
// for the caller to await once the lock is released.
std::expected<void, ApiError> apply_network_action(const app::AppContext& context, const ordered_json& body,
                                                   std::vector<support::TaskHandle>& stopped) {
  // The action is read before the lock is taken, so a refused one neither waits for the sharing
  // state nor touches it.
  const auto action = network::read_network_action(body);
  if (!action) {
    return std::unexpected(action.error() == network::NetworkActionRefusal::port_out_of_range
                               ? port_out_of_range
                               : unknown_action);
  }
  network::LanShare& share = *context.lan_share;
  // Held for the whole action, the port file's write included, so two actions cannot interleave.
  std::lock_guard lock(share.mutex);
  switch (action->kind) {
    case network::NetworkActionKind::port:
      return save_port(context, action->port);
    case network::NetworkActionKind::invite: {
      // Listeners come before the code: if they cannot start, the action returns here and no new
      // invitation is made.
      auto started = network::start_lan_listeners(share, context.executor, context.port, stopped);
      if (!started) return started;
      network::create_pairing_invitation(share.pairing, random_hex(network::code_bytes), share.now());
      return {};
    }
    case network::NetworkActionKind::disable:
      stopped = network::disable_lan_sharing(share);
      return {};
  }
  // Every case above returns, so only a kind without a case gets here.
  return std::unexpected(unknown_action);
}

}  // namespace

// Takes the sharing lock itself, so callers must have released it. "port" is the one in use and
// "savedPort" is read from the data directory on each call: after 9000 is saved while 8000 is
// running, the document gives 8000 and 9000.
Reply network_state_json(const app::AppContext& context) {
  network::LanShare& share = *context.lan_share;
  std::lock_guard lock(share.mutex);
  const auto saved = network::load_network_port(context.data_dir);
  // One reading of the clock serves both the validity check and the seconds left, so "code" and
  // "remaining" describe the same instant.
  const auto now = share.now();
  const network::PairingInvitation* invitation = network::pairing_invitation_valid(share.pairing, now);
  const auto remaining = network::invitation_seconds_left(invitation, now);
  nlohmann::json document = {
      {"code", invitation ? nlohmann::json(invitation->code) : nlohmann::json(nullptr)},
      {"enabled", !share.listeners.empty()},
      {"port", context.port},
      {"remaining", json_or_null(remaining)},
      {"savedPort", json_or_null(saved)},
      {"urls", network::share_urls(share)},
  };
  return http::json_response(compact_json(document));
}

awaitable<Reply> handle_network_request(RouteCall& call) {
  const std::string_view method = call.request.method;
  if (method == "GET") co_return network_state_json(call.context);
  if (method != "POST") co_return http::empty_response(405);
  // Checked before the body is read, so a refused POST has no effect.
  if (!network::is_same_origin_json_post(method, call.request.headers)) co_return http::empty_response(403);
  const auto body = co_await read_json_body(call.request, network_body_limit);
  if (!body) co_return std::unexpected(bad_request);
  std::vector<support::TaskHandle> stopped;
  // The result is kept rather than returned at once, because a failed action may also have put
  // listeners into the list, and these are awaited before either answer is given.
  const auto applied = apply_network_action(call.context, *body, stopped);
  // Sharing is off once the stopped listeners no longer accept.
  co_await network::wait_for_listeners(std::move(stopped));
  if (!applied) co_return std::unexpected(applied.error());
  co_return network_state_json(call.context);
}

awaitable<Reply> handle_pair_request(http::HttpRequest& request, const app::AppContext& context) {
  const auto body = co_await read_json_body(request, pair_body_limit);
  if (!body) co_return std::unexpected(bad_code);
  // A body that is no object, or a code that is missing or not a string, becomes empty text. It
  // still goes to pair_with_code, which decides the outcome as for any other code.
  const auto member = body->is_object() ? body->find("code") : body->end();
  const std::string submitted =
      member != body->end() && member->is_string() ? member->get<std::string>() : std::string();
  std::string token = random_hex(network::token_bytes);
  // The cookie has to be made before the token is moved into pair_with_code. It leaves this
  // function only if the pairing is not refused.
  std::string cookie = network::pairing_cookie(context.port, token);
  network::PairOutcome outcome;
  {
    network::LanShare& share = *context.lan_share;
    std::lock_guard lock(share.mutex);
    outcome = network::pair_with_code(share.pairing, submitted, request.peer, share.now(), std::move(token));
  }
  if (outcome == network::PairOutcome::refused)
    co_return std::unexpected(ApiError{network::code_unusable, 403});
  app::report_feature_used(context.telemetry, telemetry::TelemetryFeature::lan_paired);
  http::HttpResponse response = http::empty_response(204);
  response.headers.push_back({"Set-Cookie", std::move(cookie)});
  co_return response;
}

}  // namespace torvi::handlers
