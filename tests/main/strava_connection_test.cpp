// The Strava connection routes through the real program: the status document,
// the rider's own application stored privately, the disconnection, and,
// against the fake Strava, authorization with the own application and through
// the broker, the avatar and the token requests.
#include <sys/stat.h>

#include <ctime>
#include <future>
#include <optional>
#include <regex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_client/http_client.hpp"
#include "app/support/files.hpp"
#include "app/support/sha256.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_strava.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using http_client::HttpClient;
using http_client::HttpReply;
using nlohmann::json;

// Sends one request with a fresh client. A transport failure is recorded by EXPECT and a default
// HttpReply comes back, so the calling test carries on to its own checks. ASSERT cannot be used
// here, because it needs a function returning void. An empty content_type leaves the header out;
// otherwise even a GET carries application/json.
HttpReply send(const ServerProcess& server, const std::string& method, const std::string& path,
               const std::string& body = "", const std::string& content_type = "application/json") {
  // The system proxy is bypassed so that a proxy set on the machine cannot come between the test
  // and its own server, and the total timeout turns a hang into a failed request.
  const HttpClient client({.use_system_proxy = false, .total_timeout = hang_limit});
  http_client::HttpRequest request{.method = method, .url = server.origin() + path, .body = body};
  if (!content_type.empty()) request.headers.push_back({"content-type", content_type});
  auto reply = client.send(request);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply.value_or(HttpReply{});
}

TEST(StravaConnection, configure_status_and_disconnect) {
  TempDir dir;
  ServerProcess server(dir.path().string());
  ASSERT_NE(server.out().find("Local:"), std::string::npos) << server.err();

  HttpReply status = send(server, "GET", "/api/strava/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body)["configured"], false);
  EXPECT_EQ(json::parse(status.body)["managedAvailable"], false);  // this product runs no broker

  // The blanks around the client id are deliberate: the file must later hold "12345", so the
  // program has to trim the value before storing it.
  const std::string settings = R"({"clientId":" 12345 ","clientSecret":"abcdefghijklmnop"})";
  // A wrong method, a trailing slash or a wrong content type each make the request an unknown
  // route, hence 404 and not 405 or 415. The media type is matched in lower case only, yet the
  // later request shows that a charset parameter after it is accepted.
  EXPECT_EQ(send(server, "POST", "/api/strava/configure", settings, "text/plain").status, 404);
  EXPECT_EQ(send(server, "POST", "/api/strava/configure", settings, "APPLICATION/JSON").status, 404);
  EXPECT_EQ(send(server, "PUT", "/api/strava/configure", settings).status, 404);
  EXPECT_EQ(send(server, "GET", "/api/strava/status/").status, 404);
  // Here the route matches but the values do not pass, so the answer is 400 with a message for the
  // rider. The message covers both fields and does not tell which one was refused.
  HttpReply refused =
      send(server, "POST", "/api/strava/configure", R"({"clientId":"012","clientSecret":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["message"], "请填写 Strava API 设置里的 Client ID 和 Client Secret。");

  HttpReply configured =
      send(server, "POST", "/api/strava/configure", settings, "application/json; charset=utf-8");
  ASSERT_EQ(configured.status, 200) << configured.body;
  EXPECT_EQ(json::parse(configured.body)["configured"], true);
  const auto file = dir.path() / "strava-connection.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The file holds the client secret, so only its owner may read and write it. The mask 0777 drops
  // the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(json::parse(read_file(file).value())["clientId"], "12345");

  // The body is not JSON although the header says so, and the request still succeeds:
  // disconnecting must not depend on what the body contains.
  HttpReply disconnected = send(server, "POST", "/api/strava/disconnect", "not json");
  ASSERT_EQ(disconnected.status, 200) << disconnected.body;
  const json after = json::parse(disconnected.body);
  EXPECT_EQ(after["authorizationResult"], "disconnected");
  // The disconnection counts as an authorization outcome. It is the first one in this fresh
  // directory, so the version is 1, and the stored application goes with the file.
  EXPECT_EQ(after["authorizationVersion"], 1);
  EXPECT_EQ(after["configured"], false);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The program built with the test settings, reaching Strava and the broker through the fake.
class StravaFlowTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
  // working fake.
  void SetUp() override { ASSERT_EQ(fake.error(), ""); }
  // Kept apart from SetUp because many tests must first store a connection or script answers, and
  // because a restart calls it again on the same directory. A failed ASSERT in here only leaves
  // this helper; the calling test continues.
  void start() {
    server.emplace(dir.path().string(), std::vector<std::string>{}, fake.environment(),
                   torvi_test_build_binary());
    ASSERT_NE(server->out().find("Local:"), std::string::npos) << server->err();
  }
  // A stored connection whose access token expires within the refresh margin.
  void store_connection(const json& profile, const json& scopes = {"read"}) {
    // The access token has 30 seconds left, so the first request that needs Strava has to refresh
    // with "refresh-0" first. A null profile means the program does not yet know the rider's
    // avatar. Call this before start(), so that the program finds the file when it launches.
    const json connection = {{"clientId", "12345"},  {"clientSecret", "abcdefghijklmnop"},
                             {"athleteId", "12345"}, {"athleteProfile", profile},
                             {"accessToken", "old"}, {"refreshToken", "refresh-0"},
                             {"scopes", scopes},     {"expiresAt", std::time(nullptr) + 30}};
    ASSERT_TRUE(write_file_atomic(dir.path() / "strava-connection.json", connection.dump() + "\n"));
  }
  // Copies the logged requests for one path in the order of the fake's log. The query is a
  // separate field of each request, so the path must be given without it.
  std::vector<json> requests_to(const std::string& path) const {
    std::vector<json> found;
    for (const json& request : fake.requests()) {
      if (request["path"] == path) found.push_back(request);
    }
    return found;
  }
  // A missing header gives an empty string, so a comparison with the expected target fails with a
  // readable message.
  std::string location(const HttpReply& reply) const {
    return std::string(http::header_value_str(reply.headers, "location").value_or(""));
  }
  // Returns the value still percent-encoded, or an empty string when the name is absent. For
  // "state=abc&scope=read" and "state", start is 0 and end is 9, so 9 - 0 - 5 - 1 = 3 characters
  // are taken from position 6: "abc". The last parameter has no '&' after it and runs to the end.
  // The first match of the name followed by '=' wins, so do not pass a name that is also the tail
  // of an earlier parameter's name.
  static std::string query_value(const std::string& url, const std::string& name) {
    const std::size_t start = url.find(name + "=");
    if (start == std::string::npos) return "";
    const std::size_t end = url.find('&', start);
    return url.substr(start + name.size() + 1,
                      end == std::string::npos ? end : end - start - name.size() - 1);
  }

  // The order matters: members are destroyed in reverse, so the server goes first, while its data
  // directory and the fake it talks to still exist.
  FakeStrava fake;
  TempDir dir;
  std::optional<ServerProcess> server;
};

// Plays the browser's part: it takes the state from the authorization address, calls the callback
// with it, then calls the same callback again.
TEST_F(StravaFlowTest, own_application_authorizes_once_per_state) {
  start();
  const std::string settings = R"({"clientId":"12345","clientSecret":"abcdefghijklmnop"})";
  ASSERT_EQ(send(*server, "POST", "/api/strava/configure", settings).status, 200);
  EXPECT_EQ(send(*server, "POST", "/api/strava/authorize", "{}", "text/plain").status, 404);

  HttpReply authorize = send(*server, "POST", "/api/strava/authorize", R"({"upload":true})");
  ASSERT_EQ(authorize.status, 200) << authorize.body;
  const std::string url = json::parse(authorize.body)["url"];
  EXPECT_TRUE(url.starts_with("https://www.strava.com/oauth/authorize?client_id=12345&redirect_uri=")) << url;
  // Decoded, the scope is "read,read_all,activity:write"; the last one is there because the body
  // asked for upload.
  EXPECT_EQ(query_value(url, "scope"), "read%2Cread_all%2Cactivity%3Awrite");
  EXPECT_EQ(query_value(url, "approval_prompt"), "force");
  const std::string state = query_value(url, "state");
  // 48 lower-case hex digits stand for 24 bytes.
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{48}"))) << state;

  // The granted scope lacks read_all although it was asked for. The connection still counts as
  // ready for upload, because activity:write was granted.
  const std::string callback = "/strava/callback?state=" + state + "&code=the-code&scope=read,activity:write";
  // Sent without a content type, as a browser following Strava's redirect would do. The client
  // hands back the 303 itself, so its Location can be checked.
  HttpReply finished = send(*server, "GET", callback, "", "");
  EXPECT_EQ(finished.status, 303);
  EXPECT_EQ(location(finished), "/?strava=upload-connected");
  const auto exchanges = requests_to("/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  // The whole form is compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(exchanges[0]["body"],
            "client_id=12345&client_secret=abcdefghijklmnop&grant_type=authorization_code&code=the-code");
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "strava-connection.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // The state was used up by the first callback, so the replay is answered as expired. It counts
  // as a second outcome, which makes the version 2 and the last result "expired", but it leaves
  // the working connection and its upload permission alone.
  EXPECT_EQ(location(send(*server, "GET", callback, "", "")), "/?strava=expired");
  const json status = json::parse(send(*server, "GET", "/api/strava/status").body);
  EXPECT_EQ(status["authorizationVersion"], 2);
  EXPECT_EQ(status["authorizationResult"], "expired");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["upload"]["enabled"], true);
}

// No application is configured here, so authorization goes through the broker: a session is
// opened, the browser returns with a receipt, and the receipt is exchanged for the connection.
TEST_F(StravaFlowTest, broker_authorization_proves_its_verifier_and_only_opens_strava) {
  start();
  HttpReply authorize = send(*server, "POST", "/api/strava/authorize", "{}");
  ASSERT_EQ(authorize.status, 200) << authorize.body;
  EXPECT_EQ(json::parse(authorize.body)["url"], "https://www.strava.com/oauth/authorize?client_id=999");
  // The fake logs a body as text, so the JSON in it is parsed separately. The state is read from
  // here because the address given to the rider does not contain it.
  const json session = json::parse(requests_to("/strava/session").at(0)["body"].get<std::string>());
  const std::string state = session["state"];

  HttpReply finished = send(*server, "GET", "/strava/callback?state=" + state + "&receipt=r1", "", "");
  EXPECT_EQ(location(finished), "/?strava=connected");
  const json complete = json::parse(requests_to("/strava/complete").at(0)["body"].get<std::string>());
  EXPECT_EQ(complete["receipt"], "r1");
  // The session carried only the SHA-256 of the verifier; the verifier itself is sent on
  // completion. Whoever completes the session thereby proves to be the one who opened it.
  EXPECT_EQ(session["challenge"], sha256_hex(complete["verifier"].get<std::string>()));
  const json stored = json::parse(read_file(dir.path() / "strava-connection.json").value());
  // The client id now comes from the broker and not from the rider, and the managed flag tells the
  // two kinds of stored connection apart.
  EXPECT_EQ(stored["managed"], true);
  EXPECT_EQ(stored["clientId"], "999");

  // The scheme and path look right and only the host differs, so the refusal shows that the host
  // of the broker's address is checked before the rider is sent there.
  fake.script({{"method", "POST"},
               {"path", "/strava/session"},
               {"json", {{"url", "https://elsewhere.example/oauth/authorize"}}}});
  HttpReply refused = send(*server, "POST", "/api/strava/authorize", "{}");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(json::parse(refused.body)["message"], "Torvi 授权服务返回了无效地址。");
}

TEST_F(StravaFlowTest, concurrent_avatar_requests_share_one_refresh_profile_read_and_download) {
  store_connection(nullptr);
  // 262144 bytes is 256 KiB, the largest picture accepted: the next test has one byte more
  // refused.
  const std::string picture(262144, 'x');
  // The delay keeps the download open for 0.3 seconds, so that the three requests overlap and the
  // later ones have to join the work already under way.
  fake.script({{"path", "/pictures/athletes/12345/medium.jpg"},
               {"delay_s", 0.3},
               {"body_size", picture.size()},
               {"headers", {{"Content-Type", "image/png"}}}});
  start();
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 3; ++i) {
    // std::launch::async gives each request its own thread; a deferred launch would run them one
    // after another in get(). Capturing this is sound because every future is waited for before
    // the fixture ends.
    replies.push_back(
        std::async(std::launch::async, [this] { return send(*server, "GET", "/api/strava/avatar"); }));
  }
  for (auto& reply : replies) {
    const HttpReply avatar = reply.get();
    EXPECT_EQ(avatar.status, 200);
    EXPECT_EQ(http::header_value_str(avatar.headers, "content-type"), "image/png");
    EXPECT_EQ(avatar.body, picture);
  }
  // Counted only after all replies are in. With an expiring token and no profile, each request
  // alone would need all three steps: refresh, profile read and download.
  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);
  EXPECT_EQ(requests_to("/api/v3/athlete").size(), 1u);
  EXPECT_EQ(requests_to("/pictures/athletes/12345/medium.jpg").size(), 1u);
}

TEST_F(StravaFlowTest, an_avatar_over_the_limit_or_of_another_type_is_refused) {
  store_connection(
      {{"avatarUrl", "https://dgalywyr863hv.cloudfront.net/pictures/athletes/12345/medium.jpg"}});
  // Answers for the same path are used in order, one for each request below. The first is one byte
  // over the limit, the second is the same size but chunked, so no length is announced and the
  // limit must hold while the body is read. The third is small, but its type is in upper case and
  // is not accepted.
  fake.script(json::array({
      {{"path", "/pictures/athletes/12345/medium.jpg"},
       {"body_size", 262145},
       {"headers", {{"Content-Type", "image/png"}}}},
      {{"path", "/pictures/athletes/12345/medium.jpg"},
       {"body_size", 262145},
       {"chunked", true},
       {"headers", {{"Content-Type", "image/png"}}}},
      {{"path", "/pictures/athletes/12345/medium.jpg"},
       {"body_size", 10},
       {"headers", {{"Content-Type", "IMAGE/PNG"}}}},
  }));
  start();
  for (int i = 0; i < 3; ++i) {
    const HttpReply refused = send(*server, "GET", "/api/strava/avatar");
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(json::parse(refused.body)["message"], "无法读取 Strava 头像。");
  }
}

// Only the exact "refresh=1" reads the route list from Strava again; an import
// whose body is not declared JSON is not a route of the program.
TEST_F(StravaFlowTest, only_refresh_1_reads_the_route_list_again_and_an_import_needs_json) {
  store_connection(nullptr);
  const std::string list = "/api/v3/athletes/12345/routes";
  const json page = json::array({{{"id", 3001}, {"type", 1}, {"name", "Loop"}}});
  // The page is scripted twice because two reads are expected: one to fill the list and one for
  // "refresh=1".
  fake.script(json::array({{{"path", list}, {"json", page}}, {{"path", list}, {"json", page}}}));
  start();
  // The empty query comes first and fills the list. The other three look like a refresh but must
  // be served from what is already held, so four listings cost one read.
  for (const std::string query : {"", "?refresh=true", "?refresh=", "?refresh=01"}) {
    const HttpReply listed = send(*server, "GET", "/api/strava/routes" + query);
    ASSERT_EQ(listed.status, 200) << query << listed.body;
    EXPECT_EQ(json::parse(listed.body)["routes"].size(), 1u) << query;
  }
  EXPECT_EQ(requests_to(list).size(), 1u);
  EXPECT_EQ(send(*server, "GET", "/api/strava/routes?refresh=1").status, 200);
  EXPECT_EQ(requests_to(list).size(), 2u);

  // Besides the 404, the check below makes sure that the refused import did not fetch route 3001
  // from Strava.
  EXPECT_EQ(send(*server, "POST", "/api/strava/routes/import", R"({"id":"3001"})", "text/plain").status, 404);
  EXPECT_TRUE(requests_to("/api/v3/routes/3001").empty());
}

// Strava's token endpoint answering with a redirect must not send the client
// secret or the refresh token anywhere else, in clear or not.
TEST_F(StravaFlowTest, token_requests_never_follow_redirects) {
  store_connection(nullptr);
  // 307 and 308 tell a client to repeat the POST with its body, so following them would send the
  // secrets again. The first points to another host over https, the second to the same host over
  // plain http.
  fake.script(json::array({
      {{"method", "POST"},
       {"path", "/oauth/token"},
       {"status", 307},
       {"headers", {{"Location", "https://elsewhere.example/oauth/token"}}}},
      {{"method", "POST"},
       {"path", "/oauth/token"},
       {"status", 308},
       {"headers", {{"Location", "http://www.strava.com/oauth/token"}}}},
  }));
  start();
  // A redirect is reported as a refusal and keeps the tokens, so the second request refreshes
  // again and meets the 308.
  for (int i = 0; i < 2; ++i) {
    const HttpReply refused = send(*server, "GET", "/api/strava/avatar");
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(json::parse(refused.body)["message"], "Strava 拒绝了这次请求。");
  }
  for (const json& request : fake.requests()) {
    EXPECT_EQ(request["host"], "www.strava.com");
    EXPECT_EQ(request["scheme"], "https");
  }
  EXPECT_EQ(requests_to("/oauth/token").size(), 2u);
}

// Strava lists the activities after a time oldest first: a rider with 250
// rides in 90 days has the newest on the third page.
TEST_F(StravaFlowTest, the_activity_sync_reads_every_page_of_the_90_days) {
  if (!program_features().fitness_trends) GTEST_SKIP() << "the activity list needs the fitness-trends switch";
  store_connection(nullptr, {"read", "activity:read_all"});
  fake.activities(250);
  start();
  const HttpReply synced = send(*server, "GET", "/api/strava/activities");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(json::parse(synced.body)["count"], 250);
  // A missing file becomes JSON null, so the next assertion reports it and parsing does not throw.
  const auto cache = json::parse(read_file(dir.path() / "strava-activities.json").value_or("null"));
  ASSERT_TRUE(cache.is_object());
  EXPECT_EQ(cache["activities"].size(), 250u);
  EXPECT_EQ(cache["activities"][0]["id"], "250");  // newest first

  const auto pages = requests_to("/api/v3/athlete/activities");
  // 250 activities at 100 a page make 100, 100 and 50. The short third page ends the reading, so
  // there is no fourth request.
  ASSERT_EQ(pages.size(), 3u);
  // All pages must use the same start time. If it moved between requests, the pages would no
  // longer be slices of one list.
  const std::string after = query_value(pages[0]["query"], "after");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i]["query"], "after=" + after + "&per_page=100&page=" + std::to_string(i + 1));
  }
}

// Strava refusing the refresh token ("invalid_grant") means the rider must
// authorize again: every request that needs Strava says so without asking
// Strava again, and the status says so, also after a restart, until a new
// authorization asks for the same permissions and connects again.
TEST_F(StravaFlowTest, a_refused_refresh_token_asks_for_a_new_authorization) {
  // All three scopes matter at the end: activity:read_all is not named in the later authorize
  // request and has to come from this stored list.
  store_connection(nullptr, {"read", "activity:write", "activity:read_all"});
  fake.script({{"method", "POST"},
               {"path", "/oauth/token"},
               {"status", 400},
               {"json", {{"error", "invalid_grant"}}}});
  start();
  struct Call {
    const char* method;
    const char* path;
    const char* body;
  };
  std::vector<Call> calls = {{"GET", "/api/strava/routes", ""},
                             {"POST", "/api/strava/routes/import", R"({"id":"3001"})"}};
  // The activity list exists only with the fitness-trends switch on.
  if (program_features().fitness_trends) calls.push_back({"GET", "/api/strava/activities", ""});
  for (const Call& call : calls) {
    SCOPED_TRACE(call.path);
    const HttpReply reply = send(*server, call.method, call.path, call.body);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(json::parse(reply.body, nullptr, false)["message"], "Strava 授权已失效，请重新授权。");
  }
  // Only the first call reached the token endpoint; the others were answered from the remembered
  // refusal.
  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);

  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) {
      // The new process shares only the data directory with the old one, so what it reports about
      // the refusal must have been stored there.
      server.reset();
      start();
    }
    const json status = json::parse(send(*server, "GET", "/api/strava/status").body);
    EXPECT_EQ(status["needsAuthorization"], true);
    // Losing the tokens does not lose the application: client id and secret stay, which lets the
    // authorization below use client 12345 again.
    EXPECT_EQ(status["configured"], true);
    for (const char* key : {"connected", "canUpload", "canReadActivities"})
      EXPECT_EQ(status[key], false) << key;
  }
  EXPECT_EQ(send(*server, "GET", "/api/strava/routes").status, 401);
  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);

  const HttpReply authorize = send(*server, "POST", "/api/strava/authorize", R"({"upload":true})");
  ASSERT_EQ(authorize.status, 200) << authorize.body;
  const std::string url = json::parse(authorize.body)["url"];
  EXPECT_TRUE(url.starts_with("https://www.strava.com/oauth/authorize?client_id=12345&")) << url;
  // The body asks only for upload, yet activity:read_all is requested too, because the refused
  // connection had it. Without this the rider would lose the activity list by authorizing again.
  EXPECT_EQ(query_value(url, "scope"), "read%2Cread_all%2Cactivity%3Awrite%2Cactivity%3Aread_all");
  const HttpReply finished = send(*server, "GET",
                                  "/strava/callback?state=" + query_value(url, "state") +
                                      "&code=again&scope=read,activity:write,activity:read_all",
                                  "", "");
  EXPECT_EQ(location(finished), "/?strava=upload-connected");
  const json status = json::parse(send(*server, "GET", "/api/strava/status").body);
  EXPECT_EQ(status["needsAuthorization"], false);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["canUpload"], true);
}

// Only a refusal of the refresh token itself drops it, as a 400 or a 401, and
// the status then asks for a new authorization. Any other JSON refusal of the
// token endpoint keeps the tokens and says that Strava refused, which retrying
// cannot mend; an answer that is not the endpoint's JSON (a proxy's page, an
// empty body) is a passing fault: the next request refreshes again. No answer
// asks for a new authorization while the status stays connected.
TEST_F(StravaFlowTest, only_a_refusal_of_the_refresh_token_drops_it) {
  // What the rider's request gets in each case: dropped is a 401 with the refresh token cleared,
  // refused a 422 and retried a 502, both with the token kept.
  enum class Outcome { dropped, refused, retried };
  struct Case {
    const char* name;
    int status;
    json answer;
    Outcome outcome;
  };
  // The extra pair of braces after "errors" makes an array holding one object. Without it the
  // three pairs would become a single object, which is another shape of answer.
  const json invalid_refresh_token = {
      {"json",
       {{"message", "Bad Request"},
        {"errors", {{{"resource", "RefreshToken"}, {"field", "refresh_token"}, {"code", "invalid"}}}}}}};
  const json proxy_page = {{"headers", {{"Content-Type", "text/html"}}},
                           {"body", "<html><h1>Bad Request</h1></html>"}};
  // The pairs of 400 and 401 show that the body decides and not the status. The Application case
  // has the same code, "invalid", as the refresh token case, so the resource has to be looked at
  // too.
  const Case cases[] = {
      {"OAuth's invalid_grant", 400, {{"json", {{"error", "invalid_grant"}}}}, Outcome::dropped},
      {"OAuth's invalid_grant as a 401", 401, {{"json", {{"error", "invalid_grant"}}}}, Outcome::dropped},
      {"Strava's invalid refresh token", 400, invalid_refresh_token, Outcome::dropped},
      {"Strava's invalid refresh token as a 401", 401, invalid_refresh_token, Outcome::dropped},
      {"OAuth's invalid_client", 401, {{"json", {{"error", "invalid_client"}}}}, Outcome::refused},
      {"another OAuth error", 400, {{"json", {{"error", "invalid_request"}}}}, Outcome::refused},
      {"another resource's error",
       400,
       {{"json", {{"errors", {{{"resource", "Application"}, {"field", "client_id"}, {"code", "invalid"}}}}}}},
       Outcome::refused},
      {"a proxy's page", 400, proxy_page, Outcome::retried},
      {"a proxy's page as a 401", 401, proxy_page, Outcome::retried},
      {"an empty 401", 401, {{"body", ""}}, Outcome::retried},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh: the fake is reset so that requests are counted for this case alone,
    // and the old program is gone before its connection file is replaced.
    fake.reset();
    server.reset();
    store_connection(nullptr, {"read", "activity:write"});
    // The case is const, so a copy receives the method, path and status that all answers share.
    json answer = c.answer;
    answer.update({{"method", "POST"}, {"path", "/oauth/token"}, {"status", c.status}});
    fake.script(answer);
    start();
    const HttpReply first = send(*server, "GET", "/api/strava/routes");
    const std::string message = json::parse(first.body, nullptr, false).value("message", "");
    // Read before the second request below, which refreshes successfully and replaces the token in
    // this file.
    const json connection = json::parse(read_file(dir.path() / "strava-connection.json").value_or("{}"));
    const json status = json::parse(send(*server, "GET", "/api/strava/status").body);
    if (c.outcome == Outcome::dropped) {
      EXPECT_EQ(first.status, 401);
      EXPECT_EQ(message, "Strava 授权已失效，请重新授权。");
      EXPECT_EQ(connection["refreshToken"], nullptr);
      EXPECT_EQ(status["needsAuthorization"], true);
      EXPECT_EQ(status["connected"], false);
      continue;
    }
    if (c.outcome == Outcome::refused) {
      EXPECT_EQ(first.status, 422);
      EXPECT_EQ(message, "Strava 拒绝了这次请求。");
    } else {
      EXPECT_EQ(first.status, 502);
      EXPECT_EQ(message, "暂时连不上 Strava，稍后重试。");
    }
    EXPECT_EQ(connection["refreshToken"], "refresh-0");
    EXPECT_EQ(status["needsAuthorization"], false);
    EXPECT_EQ(status["connected"], true);
    // The scripted answer is used up, so this refresh gets the fake's ordinary answer. The stored
    // token then differs from "refresh-0", which shows that neither kind of failure blocks a later
    // refresh.
    send(*server, "GET", "/api/strava/routes");
    EXPECT_EQ(requests_to("/oauth/token").size(), 2u);  // tried again, and answered
    EXPECT_NE(json::parse(read_file(dir.path() / "strava-connection.json").value_or("{}"))["refreshToken"],
              "refresh-0");
  }
}

}  // namespace
}  // namespace torvi
