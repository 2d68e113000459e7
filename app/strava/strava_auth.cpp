/*
 * Checks the texts received for a Strava connection and builds the ones sent, without network or
 * file work of its own. Ids from settings and answers pass through json_id_string, which gives
 * numbers and strings one spelling. Values for forms and authorization links pass through
 * form_encode, and addresses found in answers are split by parse_absolute_url and compared part by
 * part. Refused input yields an empty optional or a StravaError, so callers must test the result
 * before using it.
 */
#include "app/strava/strava_auth.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/http_client/url_parts.hpp"
#include "app/support/sha256.hpp"

namespace torvi::strava {
namespace {

// Takes 1 to 24 digits without a leading zero, so "0" and "007" fail. Each number then has one
// spelling, and ids can be compared as text.
bool is_id_text(std::string_view text) {
  return !text.empty() && text.size() <= 24 && text.front() != '0' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view white = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(white);
  // Blank text must leave here: substr would throw with `first` at npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(white) - first + 1);
}

const StravaError settings_invalid{400, "请填写 Strava API 设置里的 Client ID 和 Client Secret。"};

}  // namespace

std::optional<std::string> json_id_string(const nlohmann::json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_unsigned()) {
    text = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    text = std::to_string(value.get<std::int64_t>());
  } else {
    // Negative numbers and numbers with a point end here, so 12.0 is no id although 12 and "12"
    // both give "12".
    return std::nullopt;
  }
  if (!is_id_text(text)) return std::nullopt;
  return text;
}

std::optional<std::string> json_id_member(const nlohmann::json& object, const char* text_key,
                                          const char* number_key) {
  if (!object.is_object()) return std::nullopt;
  const auto text = object.find(text_key);
  // A text member that is present and not null decides alone: if it is malformed, the number is
  // not tried.
  if (text != object.end() && !text->is_null()) return json_id_string(*text);
  const auto number = object.find(number_key);
  if (number == object.end()) return std::nullopt;
  return json_id_string(*number);
}

std::vector<std::string> split_scope_list(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of(", ", start);
    // Each comma or space ends a piece, so "a, b" gives "a", "" and "b", and empty text gives one
    // empty piece. For the last piece `end` is npos, and substr clips the oversized length to the
    // end of the text.
    pieces.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

bool scopes_contain(const std::vector<std::string>& scopes, std::string_view scope) {
  // Compares whole entries: "activity:read" does not satisfy "activity:read_all".
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

std::expected<TokenGrant, StravaError> parse_token_grant(const nlohmann::json& response) {
  const StravaError invalid{502, "Strava 没有返回有效的授权凭证。"};
  if (!response.is_object()) return std::unexpected(invalid);
  const auto access = response.find("access_token");
  const auto refresh = response.find("refresh_token");
  const auto expires = response.find("expires_at");
  if (access == response.end() || !access->is_string() || refresh == response.end() ||
      !refresh->is_string() || expires == response.end()) {
    return std::unexpected(invalid);
  }
  TokenGrant grant{.access_token = access->get<std::string>(), .refresh_token = refresh->get<std::string>()};
  // is_number_integer is also true for unsigned values, so those are sent to the next branch,
  // where the limit keeps the cast to int64 from overflowing. A number with a point is refused.
  if (expires->is_number_integer() && !expires->is_number_unsigned()) {
    grant.expires_at = expires->get<std::int64_t>();
  } else if (expires->is_number_unsigned() &&
             expires->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    grant.expires_at = static_cast<std::int64_t>(expires->get<std::uint64_t>());
  } else {
    return std::unexpected(invalid);
  }
  return grant;
}

// Replaces the three token fields together and leaves the rest of the connection as it is.
void TokenGrant::apply_to(Credentials& connection) const {
  connection.access_token = access_token;
  connection.refresh_token = refresh_token;
  connection.expires_at = expires_at;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Multi-byte characters are escaped byte by byte, so "é" in UTF-8 becomes "%C3%A9"; "a b,c"
    // becomes "a+b%2Cc".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string token_request_form(std::string_view client_id, std::string_view client_secret,
                               const FormPair& first, const FormPair& second) {
  // Names and values are both encoded, so an "&" or "=" inside one cannot start another field.
  return fmt::format("client_id={}&client_secret={}&{}={}&{}={}", form_encode(client_id),
                     form_encode(client_secret), form_encode(first.first), form_encode(first.second),
                     form_encode(second.first), form_encode(second.second));
}

std::string own_authorization_url(std::string_view web_base, std::string_view client_id,
                                  std::string_view redirect_address, bool upload, bool activities,
                                  const std::vector<std::string>& stored_scopes) {
  std::string scope = "read,read_all";
  // Scopes already stored are asked for again, so a new authorization for one feature keeps the
  // other. With only `activities` set and "activity:write" stored, both activity scopes are
  // requested. The prompt is forced by the two flags, not by stored scopes.
  if (upload || scopes_contain(stored_scopes, "activity:write")) scope += ",activity:write";
  if (activities || scopes_contain(stored_scopes, "activity:read_all")) scope += ",activity:read_all";
  return fmt::format(
      "{}/oauth/authorize?client_id={}&redirect_uri={}&response_type=code&approval_prompt={}&scope={}",
      web_base, form_encode(client_id), form_encode(redirect_address),
      upload || activities ? "force" : "auto", form_encode(scope));
}

std::string pkce_challenge(std::string_view verifier) { return sha256_hex(verifier); }

std::optional<std::string> broker_authorization_url(const nlohmann::json& answer, std::string_view web_host) {
  // For an answer that is no object, end() stands in for a missing key, so one test covers both.
  const auto url = answer.is_object() ? answer.find("url") : answer.end();
  if (url == answer.end() || !url->is_string()) return std::nullopt;
  const auto parts = http_client::parse_absolute_url(url->get<std::string>());
  if (!parts || parts->scheme != "https" || parts->host != web_host || parts->port ||
      parts->path != "/oauth/authorize") {
    return std::nullopt;
  }
  // Returns the parser's normalized form, not the text as received.
  return parts->normalized;
}

std::optional<std::string> validate_avatar_url(std::string_view text, const StravaHosts& hosts) {
  const auto parts = http_client::parse_absolute_url(text);
  if (!parts || parts->scheme != "https" || parts->port || parts->has_user) return std::nullopt;
  if (parts->host != hosts.web_host && parts->host != hosts.avatar_host) return std::nullopt;
  return parts->normalized;
}

std::optional<std::string> athlete_avatar_url(const nlohmann::json& athlete, const StravaHosts& hosts) {
  if (!athlete.is_object()) return std::nullopt;
  for (const char* key : {"profile_medium", "profile"}) {
    const auto member = athlete.find(key);
    if (member == athlete.end() || !member->is_string()) continue;
    // A refused address does not end the search; the next key is still tried.
    if (auto accepted = validate_avatar_url(member->get<std::string>(), hosts)) return accepted;
  }
  return std::nullopt;
}

std::optional<std::string> avatar_content_type(std::string_view header_value) {
  for (const char c : header_value) {
    // Covers the whole value, including parameters after the ";". Bytes above 0x7e are refused
    // whether char is signed (negative, below 0x20) or unsigned.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  // "image/png; q=1" is cut to "image/png". The comparison is exact, so other letter case or a
  // space before the ";" is refused.
  const std::string_view type = header_value.substr(0, header_value.find(';'));
  for (std::string_view accepted : {"image/jpeg", "image/png", "image/webp", "image/gif"}) {
    if (type == accepted) return std::string(type);
  }
  return std::nullopt;
}

std::expected<AppSettings, StravaError> parse_app_settings(const nlohmann::json& body) {
  const auto id = body.is_object() ? body.find("clientId") : body.end();
  // Also returns for a body that is no object, so the later find works on an object.
  if (id == body.end()) return std::unexpected(settings_invalid);
  std::optional<std::string> client_id;
  if (id->is_string()) {
    client_id = json_id_string(std::string(trim_white(id->get_ref<const std::string&>())));
  } else if (id->is_number_integer()) {
    client_id = json_id_string(*id);
  }
  if (!client_id) return std::unexpected(settings_invalid);
  const auto secret_member = body.find("clientSecret");
  // A missing or non-text secret becomes empty and fails the length test below.
  const std::string secret(secret_member != body.end() && secret_member->is_string()
                               ? trim_white(secret_member->get_ref<const std::string&>())
                               : std::string_view());
  const bool secret_ok =
      secret.size() >= 16 && secret.size() <= 160 && std::all_of(secret.begin(), secret.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
      });
  if (!secret_ok) return std::unexpected(settings_invalid);
  return AppSettings{std::move(*client_id), secret};
}

void prune_pending_authorizations(PendingAuthorizations& pending, std::int64_t now_ms) {
  // An entry that expires exactly now is already removed.
  std::erase_if(pending, [now_ms](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
  // Makes room for one new entry: 12 live entries become 11, so a caller that prunes before each
  // insert holds at most 12. Only one entry is evicted per call, the one closest to expiry.
  if (pending.size() >= 12) {
    const auto earliest = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at_ms < b.second.expires_at_ms;
    });
    pending.erase(earliest);
  }
}

}  // namespace torvi::strava
