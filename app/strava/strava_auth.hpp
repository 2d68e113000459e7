// The pure parts of connecting to Strava: ids and scopes as Strava writes
// them, token answers, the authorization addresses and their checks, the
// own application's settings, pending authorizations and the avatar's
// address and type rules. No I/O here; the flows that use them hold the state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/strava/strava_error.hpp"
#include "app/strava/strava_records.hpp"

namespace torvi::strava {

// The outside hosts the checks compare against (from the build settings).
struct StravaHosts {
  std::string web_host;     // Strava's web site, OAuth pages and REST API
  std::string avatar_host;  // where Strava serves athlete pictures
};

// A Strava id: a JSON string, or a non-negative JSON integer, of 1 to 24 ASCII
// digits without a leading zero.
std::optional<std::string> json_id_string(const nlohmann::json& value);
// The id of an object's text key when present and not null (a bad text is not
// replaced), else of its number key: Strava's "id_str" beside "id".
std::optional<std::string> json_id_member(const nlohmann::json& object, const char* text_key,
                                          const char* number_key);

// A scope text split at every "," and " "; empty pieces stay.
std::vector<std::string> split_scope_list(std::string_view text);
bool scopes_contain(const std::vector<std::string>& scopes, std::string_view scope);

// The access token, refresh token and expiry of a token answer.
struct TokenGrant {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
  void apply_to(Credentials& connection) const;
};
std::expected<TokenGrant, StravaError> parse_token_grant(const nlohmann::json& response);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

// The token endpoint's form body: client_id, client_secret, then the two pairs.
using FormPair = std::pair<std::string, std::string>;
std::string token_request_form(std::string_view client_id, std::string_view client_secret,
                               const FormPair& first, const FormPair& second);

// Strava's authorization page for the rider's own application.
std::string own_authorization_url(std::string_view web_base, std::string_view client_id,
                                  std::string_view redirect_address, bool upload, bool activities,
                                  const std::vector<std::string>& stored_scopes);

// The proof-key challenge of a verifier: its SHA-256 as lower-case hex.
std::string pkce_challenge(std::string_view verifier);

// The broker's "url" when it is Strava's authorization page, normalised.
std::optional<std::string> broker_authorization_url(const nlohmann::json& answer, std::string_view web_host);

// An avatar address: https, no port but 443, no user, one of the two hosts; normalised.
std::optional<std::string> validate_avatar_url(std::string_view text, const StravaHosts& hosts);
// "profile_medium", else "profile", of an athlete object, when accepted.
std::optional<std::string> athlete_avatar_url(const nlohmann::json& athlete, const StravaHosts& hosts);
// The image type of a content-type header value, when it is one of the four accepted.
std::optional<std::string> avatar_content_type(std::string_view header_value);
inline constexpr std::size_t avatar_max_bytes = 262144;

// The own application from a configure body: client id and client secret.
struct AppSettings {
  std::string client_id;
  std::string client_secret;
};
std::expected<AppSettings, StravaError> parse_app_settings(const nlohmann::json& body);

// One started authorization waiting for its callback, keyed by its state.
struct PendingAuthorization {
  std::string redirect_address;
  std::optional<std::string> verifier;  // broker authorizations only
  std::int64_t expires_at_ms = 0;
  bool upload = false;
  bool activities = false;
};
using PendingAuthorizations = std::map<std::string, PendingAuthorization>;
inline constexpr std::int64_t pending_authorization_ms = 600000;

// Drops the expired entries, then the earliest-expiring one while 12 or more remain.
void prune_pending_authorizations(PendingAuthorizations& pending, std::int64_t now_ms);

}  // namespace torvi::strava
