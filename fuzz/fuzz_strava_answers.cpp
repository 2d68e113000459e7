// The readers of Strava's and the broker's HTTP answers on arbitrary bytes.
// The first byte picks the answer, the next two its status for the token
// answer, the rest is the body: the token endpoint's answer through the reply
// interpretation, the broker's authorization address, an athlete object's
// picture and id, or a picture's content type. Nothing may crash; what is
// accepted must hold what the flows rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/strava/strava_auth.hpp"
#include "app/strava/strava_error.hpp"

using namespace torvi;
using namespace torvi::strava;

namespace {

const StravaHosts hosts{"www.strava.com", "dgalywyr863hv.cloudfront.net"};

bool is_answer_error(const StravaError& error) {
  switch (error.status) {
    case 401:
    case 403:
    case 404:
    case 422:
    case 429:
    case 502:
      return !error.message.empty();
    default:
      return false;
  }
}

void read_token_answer(std::uint16_t status, std::string_view body) {
  const auto document = interpret_strava_reply(http_client::HttpReply{status, {}, std::string(body)});
  if (!document) {
    if (!is_answer_error(document.error())) __builtin_trap();
    return;
  }
  if (status < 200 || status > 299) __builtin_trap();
  Credentials current;
  current.client_id = "12345";
  current.athlete_id = "67890";
  const auto grant = parse_token_grant(*document);
  if (!grant) {
    if (grant.error().status != 502) __builtin_trap();
    return;
  }
  Credentials read = current;
  grant->apply_to(read);
  if (read.client_id != current.client_id || read.athlete_id != current.athlete_id ||
      read.access_token != document->at("access_token").get<std::string>() ||
      read.refresh_token != document->at("refresh_token").get<std::string>()) {
    __builtin_trap();
  }
}

// An accepted address is in its final form: it reads back as itself.
void read_broker_answer(const nlohmann::json& answer) {
  const auto url = broker_authorization_url(answer, hosts.web_host);
  if (url && broker_authorization_url(nlohmann::json{{"url", *url}}, hosts.web_host) != url) __builtin_trap();
}

void read_athlete(const nlohmann::json& athlete) {
  if (const auto url = athlete_avatar_url(athlete, hosts); url && validate_avatar_url(*url, hosts) != url) {
    __builtin_trap();
  }
  if (!athlete.is_object() || !athlete.contains("id")) return;
  if (const auto id = json_id_string(athlete["id"])) {
    if (id->empty() || id->size() > 24 || id->front() == '0') __builtin_trap();
    for (const char c : *id) {
      if (c < '0' || c > '9') __builtin_trap();
    }
    if (json_id_string(nlohmann::json(*id)) != id) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto status = static_cast<std::uint16_t>((data[1] << 8 | data[2]) % 600);
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (data[0] % 4) {
    case 0:
      read_token_answer(status, body);
      break;
    case 1:
    case 2: {
      const auto document = nlohmann::json::parse(body, nullptr, false);
      if (document.is_discarded()) return 0;
      if (data[0] % 4 == 1) {
        read_broker_answer(document);
      } else {
        read_athlete(document);
      }
      break;
    }
    default:
      if (const auto type = avatar_content_type(body); type && !body.starts_with(*type)) __builtin_trap();
      break;
  }
  return 0;
}
