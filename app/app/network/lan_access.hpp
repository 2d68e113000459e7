// What the request guard does with a request from a LAN client: nothing on
// the LAN reaches the program before pairing, and a paired browser changes
// nothing without a matching Origin. Pure decisions over facts the guard
// gathers; the cookie test runs only once the earlier steps have passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/http_message/http_message.hpp"

namespace torvi::network {

// The pairing page and its parts, which the guard serves to LAN clients
// itself; the route table lists the page and the request with these.
inline constexpr std::string_view pairing_page_path = "/pair";
inline constexpr std::string_view pairing_script_path = "/pair.js";
inline constexpr std::string_view pairing_request_path = "/api/pair";

enum class LanStep : std::uint8_t {
  refuse,           // 403, empty
  unauthorized,     // 401, empty: not paired
  pairing_script,   // GET /pair.js
  pairing_request,  // POST /api/pair
  pairing_page,     // GET /pair, or / before pairing
  dispatch,         // on to the dispatcher like a local request
};

struct LanRequest {
  std::string_view method;
  std::string_view path;
  bool lan_peer = false;        // a private or loopback peer address
  bool replay = false;          // the program replays a recorded ride
  bool sharing_active = false;  // LAN listeners run
  bool same_origin = false;     // Origin present and naming the Host exactly
  bool same_origin_json_post = false;
  bool closed_to_lan = false;  // the route never serves LAN clients for this method
};

// The steps that need no pairing: a refusal, the pairing page's parts, or
// none when the cookie decides.
std::optional<LanStep> lan_step_before_pairing(const LanRequest& request);

// The step once the cookie test has run: the pairing page, 401, 403 or on.
LanStep lan_step_after_pairing(const LanRequest& request, bool paired);

// The Origin header is present and is exactly "http://" and the Host header.
bool is_same_origin(const http::HttpHeaders& headers);

// A POST with the same origin and a Content-Type of exactly
// "application/json" before any ";".
bool is_same_origin_json_post(std::string_view method, const http::HttpHeaders& headers);

}  // namespace torvi::network
