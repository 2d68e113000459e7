// The outbound client against the fake Strava over TLS: the transport
// settings, the redirect rule that keeps credentials at home, the body cap
// and the deadline that spans a stalled body.
#include "app/http_client/http_client.hpp"

#include <gtest/gtest.h>

#include "app/http_client/multipart.hpp"
#include "tests/support/fake_strava.hpp"

namespace torvi::http_client {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so every test has its own fake, with no
// script or recorded request left over from another test.
class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a fake that could not start is
  // reported once, here, and not as a string of failed requests.
  void SetUp() override { ASSERT_EQ(fake.error(), ""); }
  // Whatever transport the caller put in the options is overwritten by the fake's, so a test that
  // needs another one has to construct HttpClient itself. The 5000 ms deadline applies only where
  // the caller set none; a test's own 1000 ms stays.
  HttpClient client(HttpClientOptions options = {}) const {
    options.transport = fake.transport();
    if (!options.total_timeout) options.total_timeout = 5000ms;
    return HttpClient(std::move(options));
  }
  // Requests the fake saw, as "METHOD scheme://host/path".
  std::vector<std::string> seen() const {
    std::vector<std::string> lines;
    for (const auto& r : fake.requests()) {
      lines.push_back(r["method"].get<std::string>() + " " + r["scheme"].get<std::string>() + "://" +
                      r["host"].get<std::string>() + r["path"].get<std::string>());
    }
    return lines;
  }
  FakeStrava fake;
};

TEST_F(HttpClientTest, reaches_the_real_host_name_through_the_test_ca_and_connect_to) {
  // Nothing is scripted here, so the id 12345 expected below comes from the fake's built-in
  // answer.
  auto reply = client().send({.url = "https://www.strava.com/api/v3/athlete"});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply->body)["id"], 12345);

  // Built by hand because client() would put the CA file back. Only the CA differs from the client
  // that succeeded above, so the failure comes down to certificate trust and not to routing.
  HttpClientOptions untrusted{.total_timeout = 5000ms};
  untrusted.transport = fake.transport();
  untrusted.transport.ca_file.clear();  // the system's store does not know the test CA
  EXPECT_FALSE(HttpClient(untrusted).send({.url = "https://www.strava.com/api/v3/athlete"}));
}

TEST_F(HttpClientTest, get_follows_ten_same_host_redirects_and_fails_on_the_eleventh) {
  const HttpClient following = client({.redirects = RedirectRule::same_host_https});
  // Ten redirects and then the JSON: the client has to make eleven requests to reach the body.
  fake.script({{"path", "/api/v3/athlete"}, {"redirects", 10}, {"json", {{"id", 1}}}});
  auto ten = following.send({.url = "https://www.strava.com/api/v3/athlete"});
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, R"({"id": 1})");

  fake.script({{"path", "/api/v3/athlete"}, {"redirects", 11}, {"json", {{"id", 1}}}});
  auto eleven = following.send({.url = "https://www.strava.com/api/v3/athlete"});
  ASSERT_FALSE(eleven);
  // Running out of hops is a transport error, unlike a redirect the rule declines, which comes
  // back as an ordinary reply with its 3xx status.
  EXPECT_EQ(eleven.error().kind, TransportFailure::other);
}

TEST_F(HttpClientTest, redirects_that_would_carry_credentials_away_are_answers_not_hops) {
  const HttpClient following = client({.redirects = RedirectRule::same_host_https});
  struct Case {
    std::string method;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"POST", 307, "https://elsewhere.example/oauth/token"},  // another host
      {"POST", 307, "http://www.strava.com/oauth/token"},      // in clear
      {"POST", 308, "/oauth/token?again=1"},                   // same host, but a POST re-sends its body
      {"GET", 302, "https://elsewhere.example/oauth/token"},
      {"GET", 301, "http://www.strava.com/oauth/token"},
  };
  // seen() is compared with a list of exactly one request, so each case must begin with the
  // earlier ones forgotten.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.location);
    fake.reset();
    fake.script({{"method", c.method},
                 {"path", "/oauth/token"},
                 {"status", c.status},
                 {"headers", {{"Location", c.location}}}});
    auto reply = following.send({.method = c.method,
                                 .url = "https://www.strava.com/oauth/token",
                                 .headers = {{"authorization", "Bearer secret"}},
                                 .body = c.method == "POST" ? "client_secret=s&refresh_token=r" : ""});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    // Comparing the whole list also proves that no second request reached the fake. The status
    // check alone would not show whether a hop was tried first.
    EXPECT_EQ(seen(), std::vector<std::string>{c.method + " https://www.strava.com/oauth/token"});
  }
}

// The cap is inclusive: a body of 262144 bytes passes and one of 262145 fails. A chunked response
// carries no Content-Length, so there the excess can only be noticed by counting bytes as they
// arrive.
TEST_F(HttpClientTest, body_cap_holds_whether_the_length_is_announced_or_not) {
  const HttpClient capped = client({.max_body_bytes = 262144});
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    fake.script({{"path", "/a"}, {"body_size", 262144}, {"chunked", chunked}});
    auto fits = capped.send({.url = "https://dgalywyr863hv.cloudfront.net/a"});
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->body.size(), 262144u);

    fake.script({{"path", "/a"}, {"body_size", 262145}, {"chunked", chunked}});
    auto over = capped.send({.url = "https://dgalywyr863hv.cloudfront.net/a"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, TransportFailure::too_large);
    // The error still carries the status, since the head had been received before the body went
    // over the cap.
    EXPECT_EQ(over.error().status, 200);
  }
}

// The body stalls for 3 s against a 1 s deadline. Status 200 in the error shows that the head was
// in by then, so a limit on connecting or on the first byte alone would not pass this test.
TEST_F(HttpClientTest, a_body_stalled_past_the_deadline_fails_after_the_head_arrived) {
  fake.script({{"path", "/api/v3/athlete"}, {"json", {{"id", 1}}}, {"stall_s", 3}});
  auto reply = client({.total_timeout = 1000ms}).send({.url = "https://www.strava.com/api/v3/athlete"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, TransportFailure::timeout);
  EXPECT_EQ(reply.error().status, 200);
}

TEST_F(HttpClientTest, a_request_deadline_replaces_the_clients_for_that_request_only) {
  const HttpClient quick = client({.total_timeout = 1000ms});
  // The 1.5 s delay lies between the two deadlines: past the client's 1 s, within the request's 4
  // s.
  fake.script({{"method", "POST"}, {"path", "/api/v3/uploads"}, {"json", {{"id", 1}}}, {"delay_s", 1.5}});
  auto longer =
      quick.send({.method = "POST", .url = "https://www.strava.com/api/v3/uploads", .total_timeout = 4000ms});
  ASSERT_TRUE(longer) << longer.error().message;
  EXPECT_EQ(longer->status, 200);

  // Same client and same delay, now without an override. It runs second on purpose: had the 4 s
  // stuck to the client, this request would succeed.
  fake.script({{"method", "POST"}, {"path", "/api/v3/uploads"}, {"json", {{"id", 1}}}, {"delay_s", 1.5}});
  auto usual = quick.send({.method = "POST", .url = "https://www.strava.com/api/v3/uploads"});
  ASSERT_FALSE(usual);
  EXPECT_EQ(usual.error().kind, TransportFailure::timeout);
}

// The fake reads the body with Python's standard MIME parser.
TEST_F(HttpClientTest, multipart_parts_arrive_in_order_with_names_files_and_types) {
  // The file holds the first boundary the encoder would try, so it must pick another.
  const std::string gpx = "<gpx>\r\n--torvi-form-boundary-00000000\r\n</gpx>";
  const auto form = encode_multipart({{.name = "file",
                                       .data = gpx,
                                       .file_name = "session-2026-01-02_03-04-05.gpx",
                                       .content_type = "application/gpx+xml"},
                                      {.name = "data_type", .data = "gpx"},
                                      {.name = "say \"hi\"", .data = "路线 · ride"},
                                      {.name = "empty", .data = ""}});
  EXPECT_EQ(form.content_type.find("torvi-form-boundary-00000000"), std::string::npos);
  // The content-type has to be the encoder's own, because it names the boundary the receiver
  // splits the body at.
  auto reply = client().send({.method = "POST",
                              .url = "https://www.strava.com/api/v3/uploads",
                              .headers = {{"content-type", form.content_type}},
                              .body = form.body});
  ASSERT_TRUE(reply) << reply.error().message;
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& parts = requests[0]["parts"];
  ASSERT_EQ(parts.size(), 4u) << requests[0].dump();
  // The whole part is compared, so the CRLFs and the boundary look-alike inside the file must come
  // through byte for byte.
  EXPECT_EQ(parts[0], (nlohmann::json{{"name", "file"},
                                      {"filename", "session-2026-01-02_03-04-05.gpx"},
                                      {"content_type", "application/gpx+xml"},
                                      {"data", gpx}}));
  EXPECT_EQ(parts[1]["name"], "data_type");
  EXPECT_EQ(parts[1]["data"], "gpx");
  // A part given no file name must arrive as a plain form field, without a filename.
  EXPECT_TRUE(parts[1]["filename"].is_null());
  // A bare quote would end the quoted name in the part's header, so the encoder writes it as %22,
  // and the parser hands that back undecoded. The UTF-8 value needs no escaping and arrives
  // unchanged.
  EXPECT_EQ(parts[2]["name"], "say %22hi%22");
  EXPECT_EQ(parts[2]["data"], "路线 · ride");
  // An empty value is still sent as a part of its own; dropping it would also break the count of
  // four above.
  EXPECT_EQ(parts[3]["data"], "");
}

}  // namespace
}  // namespace torvi::http_client
