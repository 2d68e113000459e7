/*
 * Checks the parts of the Strava sign-in that turn outside input into values the app may store or
 * open: ids, scopes, token answers, addresses and application settings. Nothing here touches the
 * network or the disk; each case hands JSON or text to a function and compares the result. Bad
 * input comes back as an empty optional or as a StravaError carrying the message for the rider.
 * Most refused values break a single rule, so a failure points at the rule that changed.
 */
#include "app/strava/strava_auth.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/support/random.hpp"

namespace torvi::strava {
namespace {

using nlohmann::json;

const StravaHosts hosts{.web_host = "www.strava.com", .avatar_host = "dgalywyr863hv.cloudfront.net"};

TEST(StravaIds, json_id_string_accepts_only_positive_digit_texts_up_to_24) {
  EXPECT_EQ(json_id_string(12345), "12345");
  EXPECT_EQ(json_id_string("12345"), "12345");
  // The largest unsigned 64-bit number, which would turn negative if read as a signed integer. The
  // 24 nines below exceed 64 bits altogether, so ids have to stay text.
  EXPECT_EQ(json_id_string(json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(json_id_string(std::string(24, '9')), std::string(24, '9'));
  // Zero, leading zeros, signs and fractions are refused both as ids and as alternative spellings
  // of one; 25 digits is one over the limit.
  for (const json& refused : {json(0), json("0"), json("012"), json(-5), json(1.5), json(""), json("12a"),
                              json(std::string(25, '9')), json(true), json(nullptr), json::array({1})}) {
    EXPECT_FALSE(json_id_string(refused)) << refused.dump();
  }
}

TEST(StravaScopes, split_at_commas_and_blanks_keeping_empty_pieces) {
  using List = std::vector<std::string>;
  EXPECT_EQ(split_scope_list("read,activity:write"), (List{"read", "activity:write"}));
  // The comma and the blank each end a piece, which leaves an empty one between them.
  EXPECT_EQ(split_scope_list("read, activity:write"), (List{"read", "", "activity:write"}));
  EXPECT_EQ(split_scope_list(""), (List{""}));
  EXPECT_TRUE(scopes_contain({"read_all"}, "read_all"));
  // Scopes match as whole words: "read" is a prefix of "read_all" but is not granted by it.
  EXPECT_FALSE(scopes_contain({"read_all"}, "read"));
}

// `current` with the tokens of a token answer, as a refresh applies them.
std::expected<Credentials, StravaError> with_token_answer(Credentials current, const json& response) {
  // The whole answer is parsed before anything is applied, so a bad field cannot leave new and old
  // tokens mixed.
  const auto grant = parse_token_grant(response);
  if (!grant) return std::unexpected(grant.error());
  grant->apply_to(current);
  return current;
}

TEST(StravaTokens, token_answer_replaces_only_the_tokens_and_refuses_bad_fields) {
  const Credentials current{.client_id = "1", .athlete_id = "7", .scopes = {"read"}};
  auto next = with_token_answer(current, {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 99}});
  ASSERT_TRUE(next);
  // Comparing whole credentials also proves that the client id, athlete and scopes came through
  // untouched.
  Credentials expected = current;
  expected.access_token = "a";
  expected.refresh_token = "r";
  expected.expires_at = 99;
  EXPECT_EQ(*next, expected);
  const StravaError invalid{502, "Strava 没有返回有效的授权凭证。"};
  // Each breaks one condition: expiry as text, expiry as a float even though it is whole, 2^63
  // (one more than a signed 64-bit integer holds), a missing refresh token, and an answer that is
  // no object.
  for (const json& bad : {
           json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", "99"}},
           json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 1.5e9}},
           json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 9223372036854775808ull}},
           json{{"access_token", "a"}, {"expires_at", 99}},
           json::array(),
       }) {
    EXPECT_EQ(with_token_answer(current, bad), std::unexpected(invalid)) << bad.dump();
  }
}

TEST(StravaAuthorization, own_application_address_scopes_prompt_and_state) {
  // The first flag asks for uploads: it adds activity:write and turns the prompt to "force". The
  // redirect address is escaped completely, since its own colons and slashes sit inside a query
  // value.
  EXPECT_EQ(own_authorization_url("https://www.strava.com", "12345", "http://127.0.0.1:5173/strava/callback",
                                  true, false, {}),
            "https://www.strava.com/oauth/authorize?client_id=12345"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5173%2Fstrava%2Fcallback&response_type=code"
            "&approval_prompt=force&scope=read%2Cread_all%2Cactivity%3Awrite");
  // Scopes already granted are asked for again; no request means "auto".
  const std::string kept =
      own_authorization_url("https://www.strava.com", "1", "x", false, false, {"read", "activity:read_all"});
  EXPECT_TRUE(kept.ends_with("&approval_prompt=auto&scope=read%2Cread_all%2Cactivity%3Aread_all")) << kept;
  // Form encoding, not plain percent-encoding: a blank becomes a plus, the tilde is escaped and
  // the asterisk is left alone.
  EXPECT_EQ(form_encode("a b~*"), "a+b%7E*");

  // 24 random bytes make 48 hex digits, two per byte.
  const std::string state = random_hex(24);
  EXPECT_EQ(state.size(), 48u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(StravaAuthorization, token_form_keeps_its_order) {
  // Values are escaped one by one; a bare & in the code would otherwise start a new field.
  EXPECT_EQ(token_request_form("12345", "s e/c", {"grant_type", "authorization_code"}, {"code", "c&d"}),
            "client_id=12345&client_secret=s+e%2Fc&grant_type=authorization_code&code=c%26d");
}

TEST(StravaAuthorization, broker_challenge_and_address_check) {
  std::string verifier;
  // Gives the fixed text 000102...1f, 64 characters long, so the challenge can be compared with a
  // constant. That challenge is hex, not the base64url text of PKCE's S256 method.
  for (int byte = 0; byte < 32; ++byte) verifier += fmt::format("{:02x}", byte);
  EXPECT_EQ(pkce_challenge(verifier), "6c86c6aac5fb24bcf5d9939cb7d7d5645ce39418f449e03b262dd4fa14b4b92b");

  // Port 443 is the default for https and is dropped from the result, while the query passes
  // through unchanged.
  EXPECT_EQ(broker_authorization_url({{"url", "https://www.strava.com:443/oauth/authorize?client_id=9&x=y"}},
                                     "www.strava.com"),
            "https://www.strava.com/oauth/authorize?client_id=9&x=y");
  // The rider's browser is sent to this address, so scheme, host, port and path must all fit; a
  // match on the host alone is not enough.
  for (const char* refused : {"https://evil.example/oauth/authorize", "http://www.strava.com/oauth/authorize",
                              "https://www.strava.com:8443/oauth/authorize",
                              "https://www.strava.com/oauth/other", "/oauth/authorize", "not a url"}) {
    EXPECT_FALSE(broker_authorization_url({{"url", refused}}, "www.strava.com")) << refused;
  }
  EXPECT_FALSE(broker_authorization_url({{"url", 5}}, "www.strava.com"));
  EXPECT_FALSE(broker_authorization_url(json::object(), "www.strava.com"));
}

TEST(StravaAvatar, address_and_content_type_rules) {
  EXPECT_EQ(validate_avatar_url("https://www.strava.com:443/a/b.png", hosts),
            "https://www.strava.com/a/b.png");
  EXPECT_TRUE(validate_avatar_url("https://dgalywyr863hv.cloudfront.net/pictures/1.jpg", hosts));
  // Another port, plain http, user info before the host, a foreign host and a relative path each
  // rule an address out.
  for (const char* refused : {"https://www.strava.com:8443/a.png", "http://www.strava.com/a.png",
                              "https://user@www.strava.com/a.png", "https://other.example/a.png", "a.png"}) {
    EXPECT_FALSE(validate_avatar_url(refused, hosts)) << refused;
  }
  // The medium picture is tried first; its unusable address does not end the search, and the full
  // profile picture is taken instead.
  EXPECT_EQ(
      athlete_avatar_url({{"profile_medium", "http://x/a"}, {"profile", "https://www.strava.com/p"}}, hosts),
      "https://www.strava.com/p");
  EXPECT_FALSE(athlete_avatar_url({{"profile_medium", "avatar/athlete/medium.png"}}, hosts));

  // Parameters after the semicolon are cut off. The type itself must match exactly, so upper case,
  // a leading blank or a trailing control character is refused below.
  EXPECT_EQ(avatar_content_type("image/png; charset=x"), "image/png");
  EXPECT_EQ(avatar_content_type("image/gif"), "image/gif");
  for (const char* refused : {"IMAGE/PNG", "image/svg+xml", " image/png", "image/png\x01", ""}) {
    EXPECT_FALSE(avatar_content_type(refused)) << refused;
  }
}

TEST(StravaConfigure, client_id_and_secret_rules) {
  const std::string secret16 = "abcdefghijklmnop";
  // The id may be a number or text, and blanks and line ends around pasted values are trimmed
  // before the checks.
  auto settings = parse_app_settings({{"clientId", 12345}, {"clientSecret", " " + secret16 + "\n"}});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->client_id, "12345");
  EXPECT_EQ(settings->client_secret, secret16);
  EXPECT_TRUE(parse_app_settings({{"clientId", " 7 "}, {"clientSecret", std::string(160, '_')}}));
  const StravaError invalid{400, "请填写 Strava API 设置里的 Client ID 和 Client Secret。"};
  // The secret must have 16 to 160 characters: substr(1) leaves 15, and 161 is one too many.
  // "abcdefghijklmno." has a valid length and fails for its dot alone, whereas the underscore
  // above is allowed.
  for (const json& bad : {
           json{{"clientId", "012"}, {"clientSecret", secret16}},
           json{{"clientId", 1}, {"clientSecret", secret16.substr(1)}},
           json{{"clientId", 1}, {"clientSecret", std::string(161, 'a')}},
           json{{"clientId", 1}, {"clientSecret", "abcdefghijklmno."}},
           json{{"clientId", -1}, {"clientSecret", secret16}},
           json{{"clientSecret", secret16}},
           json{{"clientId", 1}},
           json(nullptr),
       }) {
    EXPECT_EQ(parse_app_settings(bad), std::unexpected(invalid)) << bad.dump();
  }
}

TEST(StravaPending, prune_drops_expired_then_the_oldest_of_twelve) {
  PendingAuthorizations pending;
  // Expiries run from 1000 to 1011, so s0 is the oldest. Once the expired entry is gone twelve
  // remain, and one more is dropped, which leaves room for a new request.
  for (int i = 0; i < 12; ++i) pending["s" + std::to_string(i)] = {.expires_at_ms = 1000 + i};
  pending["gone"] = {.expires_at_ms = 500};
  prune_pending_authorizations(pending, 500);
  EXPECT_FALSE(pending.contains("gone"));  // expiry not later than now
  EXPECT_EQ(pending.size(), 11u);
  EXPECT_FALSE(pending.contains("s0"));
}

}  // namespace
}  // namespace torvi::strava
