// The guard's LAN rules in-process: requests from 127.0.0.1 whose Host names
// a LAN address count as a LAN browser's, so no private address is needed.
// The pairing clock is the test's own.
#include "app/app/server/request_guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app/network/lan_share.hpp"
#include "app/strava/strava_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi::http {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// The port appears in the Host header, in the Origin and in the name of the pairing cookie, so all
// three have to agree with `context_.port`.
constexpr std::uint16_t port = 8765;
const std::string lan_host = "192.168.1.20:8765";
const std::string lan_origin = "http://" + lan_host;

// One request as a test describes it. The defaults make a GET from a LAN browser with no cookie
// and no Origin. Designated initializers must follow the order of these fields.
struct Sent {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string cookie;
  std::string origin;
  std::string content_type = "application/json";
  std::string peer = "127.0.0.1";
  std::string host = lan_host;
};

class LanGuard : public ::testing::Test {
 protected:
  // Everything runs on `io_`, which has no thread of its own: work advances while `send` or the
  // destructor runs the loop, so tests may read and change `context_` between requests without
  // locking.
  LanGuard() {
    context_.lan_share = std::make_shared<network::LanShare>();
    context_.ride_runtime = std::make_shared<app::SharedRideRuntime>();
    // A value the paired test can recognise in the reply of `/api/profile`.
    context_.ride_runtime->state.profile.ftp_w = 250;
    context_.data_dir = dir_.path();
    context_.port = port;
    context_.executor = io_.get_executor();
    // Reads `now_` at each call, so moving `now_` forward in a test ages codes and sessions
    // without sleeping.
    context_.lan_share->now = [this] { return now_; };
    // Requests that pass the guard reach the real handlers, the Strava ones included.
    const strava::StravaExecutors executors{.runtime = io_.get_executor(), .blocking = io_.get_executor()};
    context_.strava = strava::load_strava_service({.data_dir = dir_.path()}, {}, executors).value();
  }
  ~LanGuard() override {
    // The idle listener tasks have to be released first, since `run` would otherwise wait for them
    // without end.
    for (auto& listener : context_.lan_share->listeners) listener.stop.set();
    io_.run();
    context_.strava.reset();  // its locks wait on `io_`
  }

  // Sharing counts as on while a listener is listed; this one never serves.
  void share() {
    // The task waits on one copy of the event and the list keeps another. Both refer to the same
    // event, which is how the destructor ends the task through the list.
    support::OneShotEvent stop;
    auto task = support::TaskHandle::spawn(io_.get_executor(), stop.wait(), "idle listener");
    context_.lan_share->listeners.push_back({{make_address("192.168.1.20"), port}, task, stop});
  }
  // Registers the code in lower case but returns it in upper case, so pairing with the returned
  // text also shows that letter case does not matter.
  std::string invite() {
    network::create_pairing_invitation(context_.lan_share->pairing, "0a1b2c3d4e5f", now_);
    return "0A1B2C3D4E5F";
  }

  // Builds the request, leaving out each header whose field is empty, and runs the guard on `io_`
  // until its reply is ready. An exception from the guard is rethrown here by `get`.
  HttpResponse send(Sent sent) {
    HttpRequest request{.method = sent.method, .target = sent.target, .peer = make_address(sent.peer)};
    request.headers.push_back({"Host", sent.host});
    if (!sent.cookie.empty()) request.headers.push_back({"Cookie", sent.cookie});
    if (!sent.origin.empty()) request.headers.push_back({"Origin", sent.origin});
    if (!sent.content_type.empty()) request.headers.push_back({"Content-Type", sent.content_type});
    std::string body = sent.body;
    request.read_body =
        [body](std::size_t limit) -> boost::asio::awaitable<std::expected<std::string, BodyError>> {
      if (body.size() > limit) co_return std::unexpected(BodyError::too_large);
      co_return body;
    };
    auto reply = boost::asio::co_spawn(io_, guard_http_request(context_, request), boost::asio::use_future);
    // A context that ran out of work stays stopped, and `run_one` would then return at once and
    // this loop would spin forever. Handlers are run one at a time because `run` would not return
    // while a listener from `share` is waiting.
    io_.restart();
    while (reply.wait_for(0s) != std::future_status::ready) io_.run_one();
    return reply.get();
  }
  // Pairs from `peer` and returns the Cookie header that the browser would send.
  std::string pair(const std::string& peer = "127.0.0.1") {
    // Each call makes a fresh invitation. The code is sent in upper case with a space on either
    // side, and the 204 shows that both are tolerated.
    const std::string code = invite();
    auto reply = send({.method = "POST",
                       .target = "/api/pair",
                       .body = R"({"code":" )" + code + R"( "})",
                       .origin = lan_origin,
                       .peer = peer});
    EXPECT_EQ(reply.status, 204);
    const auto set_cookie = header_value_str(reply.headers, "set-cookie").value_or("");
    EXPECT_TRUE(set_cookie.ends_with("; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200")) << set_cookie;
    // Keeps the part before the first semicolon, the name and value, because a browser does not
    // send the attributes back.
    return std::string(set_cookie.substr(0, set_cookie.find(';')));
  }

  TempDir dir_;
  boost::asio::io_context io_;
  app::AppContext context_;
  // Moved by the tests alone; codes and sessions are both timed against it.
  network::PairingClock::time_point now_{std::chrono::hours(1000)};
};

// Gives an empty string when the reply has no message, but throws if the body is not JSON.
std::string message_of(const HttpResponse& reply) {
  return nlohmann::json::parse(reply.body.view()).value("message", "");
}

TEST_F(LanGuard, NothingWhileSharingIsOff) {
  for (const char* target : {"/", "/pair", "/pair.js", "/api/sensors", "/api/network"}) {
    const auto reply = send({.target = target});
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_TRUE(reply.body.view().empty());
    EXPECT_EQ(header_value_str(reply.headers, "x-torvi-instance"), "1");
  }
  // Even a valid code from the right origin is refused, so an open invitation does not stand in
  // for sharing being on.
  invite();
  EXPECT_EQ(send({.method = "POST",
                  .target = "/api/pair",
                  .body = R"({"code":"0a1b2c3d4e5f"})",
                  .origin = lan_origin})
                .status,
            403);
}

TEST_F(LanGuard, UnpairedBrowsersGetThePairingPageAndNothingElse) {
  share();
  for (const char* target : {"/", "/pair"}) {
    const auto page = send({.target = target});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header_value_str(page.headers, "content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.view().find("设备配对"), std::string_view::npos);
    EXPECT_EQ(header_value_str(page.headers, "cache-control"), "no-store");
  }
  const auto script = send({.target = "/pair.js"});
  EXPECT_EQ(header_value_str(script.headers, "content-type"), "application/javascript; charset=utf-8");
  EXPECT_NE(script.body.view().find("/api/pair"), std::string_view::npos);
  // The query is ignored when the script's path is matched, so `/pair.js?x` is served like
  // `/pair.js`. The other targets get 401, whether or not they exist.
  for (const char* target : {"/api/sensors", "/api/profile", "/index.html", "/pair.js?x", "/api/stop"}) {
    const auto reply = send({.target = target});
    EXPECT_EQ(reply.status, target == std::string("/pair.js?x") ? 200 : 401) << target;
  }
  EXPECT_EQ(send({.method = "POST", .target = "/api/profile", .body = "{}", .origin = lan_origin}).status,
            401);
  // The network API is the computer's own, paired or not.
  EXPECT_EQ(send({.target = "/api/network"}).status, 403);
}

TEST_F(LanGuard, PairingRequestsMustBeSameOriginJson) {
  share();
  const auto code = invite();
  const std::string body = R"({"code":")" + code + R"("})";
  EXPECT_EQ(send({.method = "POST", .target = "/api/pair", .body = body}).status, 403);
  // The port is part of an origin, so the same address without it counts as foreign.
  EXPECT_EQ(
      send({.method = "POST", .target = "/api/pair", .body = body, .origin = "http://192.168.1.20"}).status,
      403);
  EXPECT_EQ(send({.method = "POST",
                  .target = "/api/pair",
                  .body = body,
                  .origin = lan_origin,
                  .content_type = "text/plain"})
                .status,
            403);
  // Unreadable bodies do not count as wrong codes.
  const std::string padded = R"({"code":")" + code + "\"" + std::string(256 - body.size() + 1, ' ') + "}";
  // The body is 23 bytes, so 234 spaces go before the closing brace: 22 + 234 + 1 = 257. It is
  // still valid JSON with the right code, which leaves its length as the reason for the refusal.
  ASSERT_EQ(padded.size(), 257u);
  const auto too_long = send({.method = "POST", .target = "/api/pair", .body = padded, .origin = lan_origin});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(message_of(too_long), "无效配对码。");
  EXPECT_EQ(message_of(send({.method = "POST", .target = "/api/pair", .body = "code", .origin = lan_origin})),
            "无效配对码。");
  // This also covers the three requests refused above for their origin or content type.
  EXPECT_EQ(context_.lan_share->pairing.invitation->attempts, 0);
  // A well-formed code that does not match. It does not use up the invitation, as the right code
  // still pairs below.
  const auto wrong = send(
      {.method = "POST", .target = "/api/pair", .body = R"({"code":"ffffffffffff"})", .origin = lan_origin});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(message_of(wrong), "配对码不可用，请在主机生成新码。");
  // 256 bytes are read.
  const std::string full = padded.substr(0, 250) + padded.substr(251);
  // The character dropped at index 250 is one of the padding spaces, so the JSON and the code are
  // unchanged.
  ASSERT_EQ(full.size(), 256u);
  EXPECT_EQ(send({.method = "POST", .target = "/api/pair", .body = full, .origin = lan_origin}).status, 204);
}

TEST_F(LanGuard, PairedBrowserReadsFreelyAndChangesOnlyFromItsOrigin) {
  share();
  const std::string cookie = pair();
  // The pairing cookie has to be found among others, not just at the start of the header.
  const auto profile = send({.target = "/api/profile", .cookie = "theme=dark; " + cookie});
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(nlohmann::json::parse(profile.body.view())["ftp"], 250.0);
  // Once paired, `/` no longer shows the pairing page, while `/pair` still does.
  EXPECT_EQ(send({.target = "/", .cookie = cookie}).body.view().find("设备配对"), std::string_view::npos);
  EXPECT_NE(send({.target = "/pair", .cookie = cookie}).body.view().find("设备配对"), std::string_view::npos);

  struct Case {
    const char* what;
    Sent sent;
    std::uint16_t status;
  };
  const Case cases[] = {
      // An unrouted POST reaches the dispatcher's 405; refusals stop before it.
      {"POST with its origin", {.method = "POST", .target = "/api/nothing", .origin = lan_origin}, 405},
      {"POST without Origin", {.method = "POST", .target = "/api/nothing"}, 403},
      {"POST from another origin",
       {.method = "POST", .target = "/api/nothing", .origin = "http://192.168.1.9:8765"},
       403},
      {"stop", {.method = "POST", .target = "/api/stop", .origin = lan_origin}, 403},
      {"update download", {.target = "/api/update/download?version=9.9.9"}, 403},
      {"Strava authorization", {.target = "/api/strava/authorize"}, 403},
      {"Strava callback", {.target = "/strava/callback?code=x"}, 403},
      {"Strava disconnect",
       {.method = "POST", .target = "/api/strava/disconnect", .origin = lan_origin},
       403},
      {"Strava route import (reaches the handler: no id)",
       {.method = "POST", .target = "/api/strava/routes/import", .origin = lan_origin},
       400},
      {"network API", {.target = "/api/network"}, 403},
      {"another address", {.target = "/api/profile", .peer = "127.0.0.2"}, 401},
      {"a public address", {.target = "/api/profile", .peer = "8.8.8.8"}, 403},
  };
  // Copied, because the cookie is filled in here and the table is const.
  for (Case c : cases) {
    c.sent.cookie = cookie;
    EXPECT_EQ(send(c.sent).status, c.status) << c.what;
  }
  // Another port's cookie carries the same token under another name.
  const std::string token = cookie.substr(cookie.find('=') + 1);
  // Browsers do not separate cookies by port, so the port in the name keeps servers on one host
  // apart.
  EXPECT_EQ(send({.target = "/api/profile", .cookie = "torvi_pair_8766=" + token}).status, 401);
}

TEST_F(LanGuard, CodesLastFiveMinutesAndSessionsTwelveHours) {
  share();
  const std::string cookie = pair();
  // Made at the same instant as the session, so both ages are counted from one moment.
  invite();
  // The limit is exclusive: at exactly 300 seconds the code is already refused.
  now_ += 300s;
  const auto late = send(
      {.method = "POST", .target = "/api/pair", .body = R"({"code":"0a1b2c3d4e5f"})", .origin = lan_origin});
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(message_of(late), "配对码不可用，请在主机生成新码。");
  // Brings the session's age to 300 + 43200 - 300 - 1 = 43199 seconds, the last second in which it
  // works.
  now_ += 43'200s - 300s - 1s;
  EXPECT_EQ(send({.target = "/api/profile", .cookie = cookie}).status, 200);
  // At 43200 seconds the session is over, so the successful request a second earlier did not
  // prolong it.
  now_ += 1s;
  EXPECT_EQ(send({.target = "/api/profile", .cookie = cookie}).status, 401);
  EXPECT_NE(send({.target = "/", .cookie = cookie}).body.view().find("设备配对"), std::string_view::npos);
}

TEST_F(LanGuard, TheThirtyThirdPairingEndsTheOldestSession) {
  share();
  const std::string first = pair();
  std::string last;
  for (int n = 1; n < 33; ++n) {
    // Gives each session its own start time, so which one is oldest is unambiguous. The 32 seconds
    // in total are far too short for the first to expire by age.
    now_ += 1s;
    last = pair();
  }
  // The first pairing and 32 more make 33, one above the number kept.
  EXPECT_EQ(context_.lan_share->pairing.sessions.size(), 32u);
  EXPECT_EQ(send({.target = "/api/profile", .cookie = first}).status, 401);
  EXPECT_EQ(send({.target = "/api/profile", .cookie = last}).status, 200);
}

TEST_F(LanGuard, LocalClientsNeverSeeThePairingParts) {
  share();
  EXPECT_EQ(send({.target = "/pair", .host = "127.0.0.1:8765"}).status, 404);
  EXPECT_EQ(send({.target = "/pair.js", .host = "localhost:8765"}).status, 404);
  // A local client needs no cookie, and its Host may leave out the port.
  EXPECT_EQ(send({.target = "/api/profile", .host = "localhost"}).status, 200);
}

}  // namespace
}  // namespace torvi::http
