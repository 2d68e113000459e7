/*
 * Checks the decision on a request from the local network, which is taken in two stages.
 * lan_step_before_pairing settles what needs no cookie and returns no step where the cookie has to
 * be looked at; lan_step_after_pairing then takes the paired flag as well and names the step. Both
 * tables set the LanRequest flags by hand, so neither stage is tested on real headers here. The
 * last test checks the header comparisons for same origin and JSON content by themselves.
 */
#include "app/app/network/lan_access.hpp"

#include <gtest/gtest.h>

namespace torvi::network {
namespace {

// A LAN request while sharing is on; each case changes what it names.
LanRequest lan(std::string_view method, std::string_view path) {
  // The flags left out here, such as same_origin and closed_to_lan, keep their defaults, so a case
  // has to switch on each permission it relies on.
  return {.method = method, .path = path, .lan_peer = true, .sharing_active = true};
}

// Turns a step into a short word so that a failed case prints readable text. An empty optional has
// its own word because the first stage uses it as a real answer, distinct from a refusal.
const char* name(std::optional<LanStep> step) {
  if (!step) return "cookie decides";
  switch (*step) {
    case LanStep::refuse:
      return "403";
    case LanStep::unauthorized:
      return "401";
    case LanStep::pairing_script:
      return "script";
    case LanStep::pairing_request:
      return "pair";
    case LanStep::pairing_page:
      return "page";
    case LanStep::dispatch:
      return "dispatch";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "?";
}

TEST(LanAccess, NothingBeforeSharingAndOnlyThePairingPartsBeforePairing) {
  auto off = lan("GET", "/pair.js");
  off.sharing_active = false;
  auto replay = lan("GET", "/pair.js");
  replay.replay = true;
  auto public_peer = lan("GET", "/pair.js");
  public_peer.lan_peer = false;
  auto pair_post = lan("POST", "/api/pair");
  pair_post.same_origin = true;
  // Differs from pair_post in one flag only: same origin alone gives 403, and the JSON condition
  // turns that into the pairing step.
  auto pair_json = pair_post;
  pair_json.same_origin_json_post = true;
  struct Case {
    const char* what;
    LanRequest request;
    const char* step;
  };
  const Case cases[] = {
      {"sharing off", off, "403"},
      {"replay mode", replay, "403"},
      {"public peer", public_peer, "403"},
      {"script", lan("GET", "/pair.js"), "script"},
      {"script by POST", lan("POST", "/pair.js"), "cookie decides"},
      {"pairing not JSON", pair_post, "403"},
      {"pairing", pair_json, "pair"},
      {"pairing by GET", lan("GET", "/api/pair"), "cookie decides"},
      {"sensors", lan("GET", "/api/sensors"), "cookie decides"},
  };
  for (const Case& c : cases) EXPECT_STREQ(name(lan_step_before_pairing(c.request)), c.step) << c.what;
}

TEST(LanAccess, PairedBrowsersChangeThingsOnlyFromTheirOwnOrigin) {
  auto post_own = lan("POST", "/api/recording/start");
  post_own.same_origin = true;
  auto closed = lan("POST", "/api/strava/disconnect");
  // same_origin is set so that the 403 can only come from closed_to_lan; a paired browser on its
  // own origin is still refused.
  closed.same_origin = true;
  closed.closed_to_lan = true;
  auto closed_get = lan("GET", "/api/strava/authorize");
  closed_get.closed_to_lan = true;
  struct Case {
    const char* what;
    LanRequest request;
    bool paired;
    const char* step;
  };
  // An unpaired browser gets the pairing page for GET / but 401 for POST /, and 401 comes before
  // the origin check. Once paired, a GET needs no Origin, while a POST or DELETE without
  // same_origin gets 403.
  const Case cases[] = {
      {"index unpaired", lan("GET", "/"), false, "page"},
      {"index paired", lan("GET", "/"), true, "dispatch"},
      {"pairing page paired", lan("GET", "/pair"), true, "page"},
      {"pairing page unpaired", lan("GET", "/pair"), false, "page"},
      {"sensors unpaired", lan("GET", "/api/sensors"), false, "401"},
      {"POST unpaired", post_own, false, "401"},
      {"index by POST unpaired", lan("POST", "/"), false, "401"},
      {"sensors paired", lan("GET", "/api/sensors"), true, "dispatch"},
      {"POST own origin", post_own, true, "dispatch"},
      {"POST without Origin", lan("POST", "/api/recording/start"), true, "403"},
      {"DELETE without Origin", lan("DELETE", "/api/sensors"), true, "403"},
      {"closed POST", closed, true, "403"},
      {"closed GET", closed_get, true, "403"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(name(lan_step_after_pairing(c.request, c.paired)), c.step) << c.what;
}

TEST(LanAccess, SameOriginNeedsTheExactHostAndJsonContentType) {
  // An empty argument leaves its header out altogether, so "" below means a missing header and not
  // a blank one.
  const auto headers = [](std::string origin, std::string content_type) {
    http::HttpHeaders h{{"Host", "192.168.1.20:8765"}};
    if (!origin.empty()) h.push_back({"Origin", origin});
    if (!content_type.empty()) h.push_back({"Content-Type", content_type});
    return h;
  };
  EXPECT_TRUE(is_same_origin(headers("http://192.168.1.20:8765", "")));
  for (const char* other :
       {"", "http://192.168.1.20", "https://192.168.1.20:8765", "http://192.168.1.21:8765",
        "http://192.168.1.20:8765/", "null", "HTTP://192.168.1.20:8765"}) {
    EXPECT_FALSE(is_same_origin(headers(other, ""))) << other;
  }
  const std::string own = "http://192.168.1.20:8765";
  EXPECT_TRUE(is_same_origin_json_post("POST", headers(own, "application/json")));
  EXPECT_TRUE(is_same_origin_json_post("POST", headers(own, "application/json; charset=utf-8")));
  EXPECT_TRUE(is_same_origin_json_post("POST", headers(own, "application/json;")));
  // The media type is compared exactly, case and blanks included, up to a semicolon; whatever
  // follows the semicolon is ignored, as the accepted cases above show.
  for (const char* type : {"", "Application/JSON", "application/json ", " application/json", "text/plain",
                           "application/jsonx"}) {
    EXPECT_FALSE(is_same_origin_json_post("POST", headers(own, type))) << type;
  }
  EXPECT_FALSE(is_same_origin_json_post("PUT", headers(own, "application/json")));
  EXPECT_FALSE(is_same_origin_json_post("POST", headers("", "application/json")));
}

}  // namespace
}  // namespace torvi::network
