/*
 * Holds append_response_head to the exact bytes of Beast's serializer. Each case builds one
 * HttpResponse, has its head written, adds the body and compares the whole text with what
 * beast_bytes makes of the same reply. Header order, reason text, length and connection header are
 * therefore all part of the check.
 */
#include "app/app/server/response_head.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

namespace torvi::http {
namespace {

namespace bhttp = boost::beast::http;

// The bytes Beast's own serializer writes for the same reply, which clients
// and the tests of every route have always seen.
std::string beast_bytes(const HttpResponse& response, bool keep_alive) {
  bhttp::response<bhttp::string_body> message;
  message.result(response.status);
  message.version(11);
  // insert keeps earlier headers of the same name and puts the new one right after the last of
  // them. The two cookies thus come out side by side, a=1 before b=2, with Location behind them.
  for (const auto& header : response.headers) message.insert(header.name, header.value);
  message.body() = std::string(response.body.view());
  // Length and connection are set after the reply's own headers so that they replace them: a
  // content-length of 99 with the body "four" becomes 4.
  message.content_length(message.body().size());
  message.keep_alive(keep_alive);
  std::ostringstream out;
  out << message;
  return out.str();
}

TEST(ResponseHead, HeadAndBodyMatchBeastsSerializer) {
  const HttpHeaders page{{"Content-Type", "application/json"},
                         {"cache-control", "no-store"},
                         {"content-security-policy", "default-src 'self'; object-src 'none'"},
                         {"x-torvi-version", "0.1.2"}};
  struct Case {
    const char* name;
    std::uint16_t status;
    HttpHeaders headers;
    std::string body;
    bool keep_alive;
  };
  const Case cases[] = {
      {"json reply kept alive", 200, page, R"({"time":1})", true},
      {"json reply then close", 200, page, R"({"time":1})", false},
      {"empty 404", 404, {}, "", true},
      {"431 then close", 431, {{"cache-control", "no-store"}}, "", false},
      {"413 with a message", 413, page, "too large", false},
      {"status without a reason", 299, {}, "x", true},
      {"repeated names keep their order",
       302,
       {{"Set-Cookie", "a=1"}, {"Location", "/"}, {"Set-Cookie", "b=2"}},
       "",
       true},
      {"the reply's own length is replaced", 200, {{"content-length", "99"}, {"X-A", "1"}}, "four", true},
      {"the reply's own connection header is replaced", 200, {{"connection", "keep-alive"}}, "", false},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    response.status = c.status;
    response.headers = c.headers;
    response.body = ResponseBody::owned(c.body);
    std::string head;
    append_response_head(head, response, c.body.size(), c.keep_alive);
    EXPECT_EQ(head + c.body, beast_bytes(response, c.keep_alive)) << c.name;
  }
}

}  // namespace
}  // namespace torvi::http
