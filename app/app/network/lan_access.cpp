/*
 * Decides in two stages what to do with a LAN request, from facts gathered in LanRequest. The
 * first stage settles what needs no cookie and returns nothing when pairing matters; the second
 * takes the cookie test's result. Within a stage the first matching test wins, so their order is
 * part of the rules.
 */
#include "app/app/network/lan_access.hpp"

namespace torvi::network {

std::optional<LanStep> lan_step_before_pairing(const LanRequest& request) {
  if (!request.lan_peer || request.replay || !request.sharing_active) return LanStep::refuse;
  if (request.method == "GET" && request.path == pairing_script_path) return LanStep::pairing_script;
  if (request.method == "POST" && request.path == pairing_request_path) {
    return request.same_origin_json_post ? LanStep::pairing_request : LanStep::refuse;
  }
  return std::nullopt;
}

LanStep lan_step_after_pairing(const LanRequest& request, bool paired) {
  if (request.method == "GET" && (request.path == pairing_page_path || (request.path == "/" && !paired))) {
    return LanStep::pairing_page;
  }
  if (!paired) return LanStep::unauthorized;
  if (request.method != "GET" && !request.same_origin) return LanStep::refuse;
  if (request.closed_to_lan) return LanStep::refuse;
  return LanStep::dispatch;
}

bool is_same_origin(const http::HttpHeaders& headers) {
  const auto origin = http::header_value_str(headers, "origin");
  const auto host = http::header_value_str(headers, "host").value_or("");
  return origin && origin->starts_with("http://") && origin->substr(7) == host;
}

bool is_same_origin_json_post(std::string_view method, const http::HttpHeaders& headers) {
  if (method != "POST" || !is_same_origin(headers)) return false;
  const auto content_type = http::header_value_str(headers, "content-type");
  // Without a ";" `find` gives npos and `substr` keeps the whole value.
  return content_type && content_type->substr(0, content_type->find(';')) == "application/json";
}

}  // namespace torvi::network
