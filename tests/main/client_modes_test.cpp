/*
 * Runs the health and stop client modes against a fake local server that gives one canned reply,
 * and compares what each returns. Health passes on a 200 that carries the runtime tag, stop on a
 * 204. The tables write success as an empty string, so one comparison covers both the outcome and
 * the error text. When nothing listens the two differ: health fails, stop succeeds.
 */
#include "app/main/client_modes.hpp"

#include <gtest/gtest.h>

#include "app/main/command_line.hpp"
#include "tests/support/fake_http_server.hpp"

namespace torvi::main {
namespace {

TEST(Health, RecognisesOnlyTheExactRuntimeTag) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: success
  };
  // The tag's value is case-sensitive, but the space after it in the padded reply is not part of
  // it: HTTP drops whitespace around a header's value.
  const Case cases[] = {
      {"our tag", "HTTP/1.1 200 OK\r\nx-torvi-runtime: trvl\r\nContent-Length: 0\r\n\r\n", ""},
      {"no tag", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "The port is not serving Torvi"},
      {"other case", "HTTP/1.1 200 OK\r\nx-torvi-runtime: TRVL\r\nContent-Length: 0\r\n\r\n",
       "The port is not serving Torvi"},
      {"padded", "HTTP/1.1 200 OK\r\nx-torvi-runtime: trvl \r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(c.reply);
    auto result = run_health(local_origin(server.port()), make_local_client());
    EXPECT_EQ(result ? "" : result.error(), c.error);
  }
}

TEST(Health, StatusErrorsNameTheStatusAndUrl) {
  // The reply carries the right tag, so only its status can make the check fail.
  FakeHttpServer server(
      "HTTP/1.1 503 Service Unavailable\r\nx-torvi-runtime: trvl\r\nContent-Length: 0\r\n\r\n");
  const auto origin = local_origin(server.port());
  auto result = run_health(origin, make_local_client());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("503 Service Unavailable"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find(origin + "/"), std::string::npos) << result.error();
}

TEST(Health, NothingListeningIsAnError) {
  EXPECT_FALSE(run_health(local_origin(unused_port()), make_local_client()));
}

TEST(Stop, SendsTheStopRequestAndReadsTheStatus) {
  FakeHttpServer accepted("HTTP/1.1 204 No Content\r\n\r\n");
  const auto origin = local_origin(accepted.port());
  ASSERT_TRUE(run_stop(origin, make_local_client()));
  const auto requests = accepted.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /api/stop HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("content-type: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("origin: " + origin + "\r\n"), std::string::npos);
  // The blank line ends the headers, so the body is exactly an empty JSON object.
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{}"));

  struct Case {
    std::string reply;
    std::string error;
  };
  // Even a 200 is rejected. The words after the number are looked up from it, not taken from the
  // reply: "599 Whatever" is reported as unknown.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "stop was rejected (200 OK)"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "stop was rejected (403 Forbidden)"},
      {"HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\n\r\n", "stop was rejected (599 <unknown status code>)"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server(c.reply);
    auto result = run_stop(local_origin(server.port()), make_local_client());
    EXPECT_EQ(result ? "" : result.error(), c.error);
  }
}

TEST(Stop, NothingListeningIsSuccess) {
  // With no server there is nothing left to stop.
  EXPECT_TRUE(run_stop(local_origin(unused_port()), make_local_client()));
}

}  // namespace
}  // namespace torvi::main
